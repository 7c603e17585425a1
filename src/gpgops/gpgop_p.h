// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_GPGOP_P_H
#define GPGVESKPLUGIN_GPGOP_P_H

#include "gpgaction.h"
#include "gpgop.h"

#include <vesk/synchronizer.h>

#include <QList>
#include <QObject>

namespace gpgVESKPlugin {

// Keeps what a GpgOp needs between calls: the settings for its runs, the GpgAction at work, and
// the result, output, diagnostic text and queued events that come of it. Being a QObject of its
// own, it can take signals in its act_ slots, and the owner pointer leads from there back to the
// public object.
class GpgOp::Private : public QObject
{
    Q_OBJECT
public:
    enum ResetLevel { ResetActionOnly = 0, ResetWithResults = 1, ResetWithOptions = 2 };

    Private(GpgOp *q, const QString &program);
    ~Private() override;

    void reset(ResetLevel level);
    void makeAction(GpgOp::Type type);
    void postEvent(const GpgOp::Event &e);

    VESK::Synchronizer synchronizer;
    GpgOp *owner;
    // Null while no action exists, so test it before use.
    GpgAction *action = nullptr;
    QString program;
    GpgOp::Type opType = GpgOp::CheckVersion;
    GpgOp::Result actionResult;
    QByteArray keptOutput;
    QString diagnosticText;
    QList<GpgOp::Event> eventQueue;
    bool waiting = false;
    bool asciiFormat = false;
    bool disableAgent = false;
    bool alwaysTrust = false;
    QString publicKeyringFile;
    QString secretKeyringFile;
    QString homeDir;
    qint64 outputLimit = GpgOp::defaultOutputLimit();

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
