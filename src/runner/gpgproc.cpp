// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gpgproc.h"
#include "bytebuffer.h"
#include "gpgproc_p.h"
#include "lockhandles.h"
#include "processreaper.h"

#include <QMetaEnum>
#include <QPointer>

#include <cstring>
#include <utility>

namespace gpgVESKPlugin {

namespace {

const char StatusPrefix[] = "[GNUPG:] ";
constexpr int StatusPrefixLength = 9;

GPGProc::Error runErrorFor(QProcess::ProcessError e)
{
    switch (e) {
    case QProcess::FailedToStart:
        return GPGProc::FailedToStart;
    case QProcess::WriteError:
        return GPGProc::ErrorWrite;
    default:
        return GPGProc::UnexpectedExit;
    }
}

} // namespace

GPGProc::Private::Private(GPGProc *q)
    : QObject(q), owner(q), auxPipe(this), commandPipe(this), secretPipe(this), statusPipe(this),
      stdinPipe(this), stderrPipe(this), startTimer(this), doneTimer(this)
{
    qRegisterMetaType<gpgVESKPlugin::GPGProc::Error>("gpgVESKPlugin::GPGProc::Error");

    startTimer.setSingleShot(true);
    doneTimer.setSingleShot(true);

    connect(&auxPipe.writeEnd(), &VESK::QPipeEnd::bytesWritten, this, &Private::aux_written);
    connect(&auxPipe.writeEnd(), &VESK::QPipeEnd::error, this, &Private::aux_error);
    connect(&commandPipe.writeEnd(), &VESK::QPipeEnd::bytesWritten, this, &Private::command_written);
    connect(&commandPipe.writeEnd(), &VESK::QPipeEnd::error, this, &Private::command_error);
    connect(&secretPipe.writeEnd(), &VESK::QPipeEnd::error, this, &Private::command_error);
    connect(&statusPipe.readEnd(), &VESK::QPipeEnd::readyRead, this, &Private::status_read);
    connect(&statusPipe.readEnd(), &VESK::QPipeEnd::error, this, &Private::status_error);
    connect(&stdinPipe, &DataPipe::bytesWritten, this, &Private::proc_bytesWritten);
    connect(&stdinPipe, &DataPipe::writeFailed, this, &Private::stdin_failed);
    connect(&stderrPipe, &DataPipe::readyRead, this, &Private::proc_readyReadStandardError);
    connect(&startTimer, &SafeTimer::timeout, this, &Private::doStart);
    connect(&doneTimer, &SafeTimer::timeout, this, &Private::doTryDone);

    reset(ResetRunAndOutput);
}

GPGProc::Private::~Private()
{
    // No later pass of an event loop may come (a blocking call that ends, a thread or an
    // application that ends without returning to its loop): a child still running is ended here.
    if (process) {
        closePipes();
        process->setParent(nullptr);
        detachAndDeleteLater(this, relay);
        relay = nullptr;
        ProcessReaper::stopNow(process, childHome, childPid);
        process = nullptr;
    }
    reset(ResetRun);
}

void GPGProc::Private::closePipes()
{
    auxPipe.reset();
    commandPipe.reset();
    secretPipe.reset();
    statusPipe.reset();
    stdinPipe.reset();
    stderrPipe.reset();
}

void GPGProc::Private::reset(ResetMode mode)
{
    closePipes();

    if (process) {
        process->setParent(nullptr);
        detachAndDeleteLater(this, relay);
        relay = nullptr;
        // A running child is terminated, and killed later if need be, without the caller waiting;
        // deleting a running QProcess here would block in its destructor.
        ProcessReaper::adopt(process, childHome, childPid);
        process = nullptr;
    }
    childPid = 0;
    childHome.clear();

    startTimer.stop();
    doneTimer.stop();

    heldStdout.clear();
    statusExpected = false;
    processDone = false;
    statusDone = false;
    stdinFailed = false;
    statusOverflow = NoOverflow;

    if (mode >= ResetRunAndOutput) {
        statusBuffer.clear();
        statusScanned = 0;
        statusLines.clear();
        statusBacklog = 0;
        finalStdout.clear();
        finalStderr.clear();
        lastError = GPGProc::FailedToStart;
        exitCode = -1;
    }
}

bool GPGProc::Private::createPipes(bool makeAux, bool makeSecret)
{
    if (makeAux && !auxPipe.create(false)) {
        closePipes();
        Q_EMIT owner->debug(QStringLiteral("Error creating pipeAux"));
        return false;
    }
    if (!commandPipe.create(true)) {
        closePipes();
        Q_EMIT owner->debug(QStringLiteral("Error creating pipeCommand"));
        return false;
    }
    if (makeSecret && !secretPipe.create(true)) {
        closePipes();
        Q_EMIT owner->debug(QStringLiteral("Error creating pipeSecret"));
        return false;
    }
    if (!statusPipe.create(false)) {
        closePipes();
        Q_EMIT owner->debug(QStringLiteral("Error creating pipeStatus"));
        return false;
    }
    return true;
}

bool GPGProc::Private::createDataPipes()
{
    if (!stdinPipe.create(DataPipe::ToChild)) {
        closePipes();
        Q_EMIT owner->debug(QStringLiteral("Error creating pipeStdin"));
        return false;
    }
    if (!stderrPipe.create(DataPipe::FromChild)) {
        closePipes();
        Q_EMIT owner->debug(QStringLiteral("Error creating pipeStderr"));
        return false;
    }
    return true;
}

void GPGProc::Private::startRun(const QString &prog, const QStringList &args, GPGProc::Mode mode)
{
    if (process)
        reset(ResetRunAndOutput);

    const auto failToStart = [this] {
        lastError = GPGProc::FailedToStart;
        QMetaObject::invokeMethod(
            owner, [q = owner, error = lastError] { Q_EMIT q->error(error); }, Qt::QueuedConnection);
    };
    if (mode == GPGProc::StatusMode) {
        const bool makeAux = args.contains(QStringLiteral("-&?"));
        const bool makeSecret = args.contains(QStringLiteral("-&secret"));
        if (!createPipes(makeAux, makeSecret)) {
            failToStart();
            return;
        }
        statusExpected = true;
        Q_EMIT owner->debug(QStringLiteral("Pipe setup complete"));
    }
    // The standard channels are made after the others, so that a shortage of descriptors names
    // the same pipe as before they were the runner's own.
    if (!createDataPipes()) {
        statusExpected = false;
        failToStart();
        return;
    }

    process = new SProcess(this);

    if (auxPipe.writeEnd().isValid())
        auxPipe.writeEnd().enable();
    if (commandPipe.writeEnd().isValid())
        commandPipe.writeEnd().enable();
    if (secretPipe.writeEnd().isValid())
        secretPipe.writeEnd().enable();
    if (statusPipe.readEnd().isValid())
        statusPipe.readEnd().enable();
    stdinPipe.enable();
    // Standard error is only shown at the end: a short run's lines are all read then.
    stderrPipe.enable(true);

    relay = new QProcessSignalRelay(process, this);
    connect(relay, &QProcessSignalRelay::started, this, &Private::proc_started);
    connect(relay, &QProcessSignalRelay::readyReadStandardOutput, this,
            &Private::proc_readyReadStandardOutput);
    connect(relay, &QProcessSignalRelay::readyReadStandardError, this, &Private::proc_readyReadStandardError);
    connect(relay, &QProcessSignalRelay::bytesWritten, this, &Private::proc_bytesWritten);
    connect(relay, &QProcessSignalRelay::finished, this, &Private::proc_finished);
    connect(relay, &QProcessSignalRelay::error, this, &Private::proc_error);

    program = prog;
    arguments = args;
    runMode = mode;
    startTimer.start();
}

void GPGProc::Private::doStart()
{
    // The child's ends stay close-on-exec here and become inheritable in this run's child alone,
    // so that a gpg another thread starts meanwhile cannot hold them open.
    QVector<int> childFds;
    if (auxPipe.readEnd().isValid())
        childFds.append(auxPipe.readEnd().idAsInt());
    if (commandPipe.readEnd().isValid())
        childFds.append(commandPipe.readEnd().idAsInt());
    if (secretPipe.readEnd().isValid())
        childFds.append(secretPipe.readEnd().idAsInt());
    if (statusPipe.writeEnd().isValid())
        childFds.append(statusPipe.writeEnd().idAsInt());
    process->setInheritedDescriptors(childFds);
    process->setStandardDescriptors(stdinPipe.childEnd(), -1, stderrPipe.childEnd());

    buildArguments();
    process->start(program, arguments, QIODevice::ReadWrite);
    childPid = process->processId();
    if (childPid > 0) {
        childHome = gnupgHomeOf(arguments);
        ProcessReaper::track(process, childPid);
    }

    // The child has its copies once start() returns; ours would keep the status channel from ever
    // reaching end of file.
    auxPipe.readEnd().close();
    commandPipe.readEnd().close();
    secretPipe.readEnd().close();
    statusPipe.writeEnd().close();
    stdinPipe.closeChildEnd();
    stderrPipe.closeChildEnd();
}

void GPGProc::Private::buildArguments()
{
    QStringList fullArgs;
    if (runMode != GPGProc::ToolMode)
        fullArgs += QStringLiteral("--no-tty");

    if (runMode == GPGProc::StatusMode) {
        fullArgs += QStringLiteral("--enable-special-filenames");
        fullArgs += QStringLiteral("--status-fd");
        fullArgs += QString::number(statusPipe.writeEnd().idAsInt());
        fullArgs += QStringLiteral("--command-fd");
        fullArgs += QString::number(commandPipe.readEnd().idAsInt());
    }

    for (const QString &a : std::as_const(arguments)) {
        if (runMode == GPGProc::StatusMode && a == QLatin1String("-&?"))
            fullArgs += QStringLiteral("-&") + QString::number(auxPipe.readEnd().idAsInt());
        else if (runMode == GPGProc::StatusMode && a == QLatin1String("-&secret"))
            fullArgs += QString::number(secretPipe.readEnd().idAsInt());
        else
            fullArgs += a;
    }

    arguments = fullArgs;
    Q_EMIT owner->debug(QStringLiteral("Running: [") + program + QLatin1Char(' ') +
                        fullArgs.join(QLatin1Char(' ')) + QLatin1Char(']'));
}

bool GPGProc::Private::readStatusData()
{
    const QByteArray buf = statusPipe.readEnd().read();
    if (buf.isEmpty())
        return false;
    return splitStatusData(buf);
}

bool GPGProc::Private::splitStatusData(const QByteArray &buf)
{
    if (statusOverflow != NoOverflow)
        return false;
    statusBuffer += buf;
    const char *const data = statusBuffer.constData();
    const qsizetype size = statusBuffer.size();
    QStringList list;
    qsizetype lineStart = 0;
    // What was held from earlier reads holds no line feed: only the new bytes are searched.
    qsizetype from = statusScanned;
    for (;;) {
        const void *found = std::memchr(data + from, '\n', size_t(size - from));
        if (!found) {
            break;
        }
        const qsizetype end = static_cast<const char *>(found) - data;
        if (end - lineStart > MaxStatusLineLength) {
            statusOverflow = LineTooLong;
            break;
        }
        // Decode with the length given, without the line feed: Qt 5 would stop at a zero byte.
        if (end - lineStart >= StatusPrefixLength &&
            std::memcmp(data + lineStart, StatusPrefix, StatusPrefixLength) == 0) {
            list += QString::fromUtf8(data + lineStart + StatusPrefixLength,
                                      int(end - lineStart - StatusPrefixLength));
            statusBacklog += end - lineStart;
        }
        lineStart = end + 1;
        from = lineStart;
    }
    if (statusOverflow == NoOverflow && size - lineStart > MaxStatusLineLength)
        statusOverflow = LineTooLong;
    if (statusOverflow == NoOverflow && statusBacklog > MaxStatusBacklog)
        statusOverflow = BacklogTooLarge;
    if (statusOverflow != NoOverflow) {
        // The run ends; nothing after this point is ever handed out.
        statusBuffer.clear();
        statusScanned = 0;
    } else {
        statusBuffer.remove(0, int(lineStart));
        statusScanned = statusBuffer.size();
    }
    if (list.isEmpty())
        return false;
    statusLines += list;
    return true;
}

void GPGProc::Private::aux_written(int bytes)
{
    Q_EMIT owner->bytesWrittenAux(bytes);
}

void GPGProc::Private::aux_error(VESK::QPipeEnd::Error)
{
    Q_EMIT owner->debug(QStringLiteral("Aux: Pipe error"));
    reset(ResetRun);
    Q_EMIT owner->error(GPGProc::ErrorWrite);
}

void GPGProc::Private::command_written(int bytes)
{
    Q_EMIT owner->bytesWrittenCommand(bytes);
}

void GPGProc::Private::command_error(VESK::QPipeEnd::Error)
{
    Q_EMIT owner->debug(QStringLiteral("Command: Pipe error"));
    reset(ResetRun);
    Q_EMIT owner->error(GPGProc::ErrorWrite);
}

void GPGProc::Private::status_read()
{
    const bool lines = readStatusData();
    if (statusOverflow != NoOverflow) {
        endOnOverflow(lines);
        return;
    }
    if (lines)
        Q_EMIT owner->readyReadStatusLines();
}

void GPGProc::Private::endOnOverflow(bool lines)
{
    // A child that floods the status channel is not gpg doing its work: the run ends as failed,
    // after the lines that came before the flood, and later notices of the process change nothing.
    Q_EMIT owner->debug(
        statusOverflow == LineTooLong
            ? QStringLiteral("Status: Line too long (over %1 bytes)").arg(MaxStatusLineLength)
            : QStringLiteral("Status: Too many lines unread (over %1 bytes)").arg(MaxStatusBacklog));
    statusPipe.readEnd().reset();
    statusDone = true;
    processDone = true;
    processSucceeded = false;
    lastError = GPGProc::UnexpectedExit;
    if (process->state() != QProcess::NotRunning)
        process->terminate();
    if (lines) {
        doneTimer.start();
        Q_EMIT owner->readyReadStatusLines();
        return;
    }
    doTryDone();
}

void GPGProc::Private::status_error(VESK::QPipeEnd::Error e)
{
    if (e == VESK::QPipeEnd::ErrorEOF)
        Q_EMIT owner->debug(QStringLiteral("Status: Closed (EOF)"));
    else
        Q_EMIT owner->debug(QStringLiteral("Status: Closed (gone)"));
    statusDone = true;
    doTryDone();
}

void GPGProc::Private::proc_started()
{
    Q_EMIT owner->debug(QStringLiteral("Process started"));
}

void GPGProc::Private::proc_readyReadStandardOutput()
{
    // Output nobody reads until the end (a decryption waited for in one piece) is moved into one
    // buffer as it arrives, while gpg works: taking it all from the process's many read chunks only
    // when gpg has exited would copy the whole output after gpg's own end.
    takeStdout();
    Q_EMIT owner->readyReadStdout();
}

void GPGProc::Private::takeStdout()
{
    process->setReadChannel(QProcess::StandardOutput);
    if (heldStdout.isEmpty()) {
        heldStdout = process->readAll();
        return;
    }
    const qint64 available = process->bytesAvailable();
    if (available <= 0)
        return;
    // Read straight into the buffer's end: one copy.
    using Size = decltype(heldStdout.size());
    const qint64 old = heldStdout.size();
    const qint64 needed = old + available;
    if (!makeRoom(&heldStdout, needed))
        return; // beyond what one array holds: left with the process
    heldStdout.resize(Size(needed));
    const qint64 got = process->read(heldStdout.data() + old, available);
    heldStdout.resize(Size(old + qMax<qint64>(got, 0)));
}

void GPGProc::Private::proc_readyReadStandardError()
{
    Q_EMIT owner->readyReadStderr();
}

void GPGProc::Private::proc_bytesWritten(qint64 bytes)
{
    Q_EMIT owner->bytesWrittenStdin(int(bytes));
}

void GPGProc::Private::stdin_failed()
{
    // As QProcess reports a write to a child that closed its input.
    proc_error(QProcess::WriteError);
}

void GPGProc::Private::proc_finished(int code)
{
    if (statusOverflow != NoOverflow)
        return;
    Q_EMIT owner->debug(QStringLiteral("Process finished: %1").arg(code));
    exitCode = code;
    processDone = true;
    // A child that claims success without having taken all of its input has not done what was
    // asked; with any other exit code its own report (status lines, exit code) tells why.
    processSucceeded = !(stdinFailed && code == 0);
    drainAndTryDone();
}

void GPGProc::Private::proc_error(QProcess::ProcessError processError)
{
    if (statusOverflow != NoOverflow)
        return;
    Q_EMIT owner->debug(
        QStringLiteral("Process error: %1")
            .arg(QLatin1String(QMetaEnum::fromType<QProcess::ProcessError>().valueToKey(processError))));
    lastError = runErrorFor(processError);
    if (processError == QProcess::WriteError) {
        // gpg stops reading its input when it refuses the request (an unusable recipient, say)
        // and exits with its reason: whether our write fails first is a matter of timing, so the
        // write failure does not end the run; the child's end does.
        stdinFailed = true;
        return;
    }
    processDone = true;
    processSucceeded = false;
    drainAndTryDone();
}

void GPGProc::Private::drainAndTryDone()
{
    if (statusExpected && !statusDone) {
        // The child is gone but the channel may still hold lines, or be held open by a process the
        // child left behind: take what is there without waiting for end of file.
        statusPipe.readEnd().finalize();
        statusDone = true;
        const bool lines = readStatusData();
        if (statusOverflow != NoOverflow) {
            endOnOverflow(lines);
            return;
        }
        if (lines) {
            // Users read the lines before they learn that the run is over.
            doneTimer.start();
            Q_EMIT owner->readyReadStatusLines();
            return;
        }
    }
    doTryDone();
}

void GPGProc::Private::doTryDone()
{
    if (!processDone)
        return;
    if (statusExpected && !statusDone)
        return;

    Q_EMIT owner->debug(QStringLiteral("Done"));

    // The child is gone; what it wrote last is still in the pipes.
    takeStdout();
    finalStdout = heldStdout;
    heldStdout.clear();
    stderrPipe.drain();
    finalStderr = stderrPipe.take();

    const bool succeeded = processSucceeded;
    const int code = exitCode;
    const GPGProc::Error err = lastError;
    reset(ResetRun);

    if (succeeded)
        Q_EMIT owner->finished(code);
    else
        Q_EMIT owner->error(err);
}

GPGProc::GPGProc(QObject *parent) : QObject(parent), d(new Private(this))
{
}

GPGProc::~GPGProc() = default;

void GPGProc::reset()
{
    d->reset(Private::ResetEverything);
}

bool GPGProc::isActive() const
{
    return d->process != nullptr;
}

void GPGProc::start(const QString &program, const QStringList &arguments, Mode mode)
{
    d->startRun(program, arguments, mode);
}

QByteArray GPGProc::readStdout()
{
    if (d->process) {
        d->takeStdout();
        const QByteArray a = d->heldStdout;
        d->heldStdout.clear();
        return a;
    }
    const QByteArray a = d->finalStdout;
    d->finalStdout.clear();
    return a;
}

QByteArray GPGProc::readStderr()
{
    if (d->process)
        return d->stderrPipe.take();
    const QByteArray a = d->finalStderr;
    d->finalStderr.clear();
    return a;
}

QStringList GPGProc::readStatusLines()
{
    const QStringList out = d->statusLines;
    d->statusLines.clear();
    d->statusBacklog = 0;
    return out;
}

// Every pipe is made, and watched, when the run is set up: what is written before the child starts
// goes into it at once, so that the child finds its input waiting instead of waiting for this
// thread, which may not get a processor again before the child has run for a while.
void GPGProc::writeStdin(const QByteArray &data)
{
    if (d->process && !data.isEmpty())
        d->stdinPipe.write(data);
}

void GPGProc::writeAux(const QByteArray &data)
{
    if (d->process && !data.isEmpty())
        d->auxPipe.writeEnd().write(data);
}

void GPGProc::writeCommand(const VESK::SecureArray &data)
{
    if (d->process && !data.isEmpty())
        d->commandPipe.writeEnd().writeSecure(data);
}

void GPGProc::writeSecret(const VESK::SecureArray &data)
{
    if (d->process && !data.isEmpty())
        d->secretPipe.writeEnd().writeSecure(data);
}

void GPGProc::closeStdin()
{
    if (d->process)
        d->stdinPipe.closeWhenWritten();
}

void GPGProc::closeAux()
{
    if (d->process)
        d->auxPipe.writeEnd().close();
}

void GPGProc::closeCommand()
{
    if (d->process)
        d->commandPipe.writeEnd().close();
}

void GPGProc::closeSecret()
{
    if (d->process)
        d->secretPipe.writeEnd().close();
}

} // namespace gpgVESKPlugin
