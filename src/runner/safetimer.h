// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_SAFETIMER_H
#define GPGVESKPLUGIN_SAFETIMER_H

#include <QObject>

class QTimer;

namespace gpgVESKPlugin {

// Disconnects every connection from object to owner, clears object's parent and deletes it later
// from the event loop: safe when object is the sender of the signal being handled.
void detachAndDeleteLater(QObject *owner, QObject *object);

// A QTimer wrapper whose destruction is safe while its timeout is being delivered: then the inner
// timer is disposed of with detachAndDeleteLater, at any other time it goes with this object. A
// thread that ends deletes what was left for its event loop in one pass; a timer deleted in that
// pass cannot wait for another.
class SafeTimer : public QObject
{
    Q_OBJECT
public:
    explicit SafeTimer(QObject *parent = nullptr);
    ~SafeTimer() override;

    int interval() const;
    bool isActive() const;
    bool isSingleShot() const;
    void setInterval(int msec);
    void setSingleShot(bool singleShot);
    int timerId() const;

public Q_SLOTS:
    void start(int msec);
    void start();
    void stop();

Q_SIGNALS:
    void timeout();

private:
    void deliver();

    QTimer *m_timer;
    // Points at the innermost delivery's flag while a timeout is delivered; set when this goes.
    bool *m_gone = nullptr;
};

} // namespace gpgVESKPlugin

#endif
