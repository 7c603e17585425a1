// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_GPGOP_P_H
#define GPGVESKPLUGIN_GPGOP_P_H

#include "gpgaction.h"
#include "gpgop.h"

#include <vesk/synchronizer.h>

#include <QList>
#include <QObject>

namespace gpgVESKPlugin {

class GpgOp::Private : public QObject
{
    Q_OBJECT
public:
    enum ResetLevel { ResetActionOnly = 0, ResetWithResults = 1, ResetWithOptions = 2 };

    Private(GpgOp *q, const QString &program);
    ~Private() override;

    void reset(ResetLevel level);
    void makeAction(GpgOp::Type type);
    // The one body of every starter: a new action of this type with the options, the inputs that
    // fill() adds to its request, started.
    template <typename Fill> void start(GpgOp::Type type, Fill fill)
    {
        makeAction(type);
        fill(action->request);
        action->start();
    }
    void start(GpgOp::Type type)
    {
        start(type, [](GpgAction::Request &) {});
    }
    void postEvent(const GpgOp::Event &e);
    // Queued for waitForEvent() while someone waits, emitted as the matching signal otherwise.
    void notify(const GpgOp::Event &e);

    VESK::Synchronizer synchronizer;
    GpgOp *owner;
    GpgAction *action = nullptr;
    QString program;
    GpgOp::Type opType = GpgOp::CheckVersion;
    GpgOp::Result actionResult;
    QByteArray keptOutput;
    QString diagnosticText;
    QList<GpgOp::Event> eventQueue;
    bool waiting = false;
    // The options of the next run, held where the action reads them: every run starts from a copy
    // of this request, with the program and the type set and the inputs of its starter added.
    GpgAction::Request options;

public Q_SLOTS:
    void act_readyRead();
    void act_bytesWritten(int bytes);
    void act_needPassphrase(const QString &keyId);
    void act_needCard();
    void act_readyReadDiagnosticText();
    void act_finished();
};

} // namespace gpgVESKPlugin

#endif
