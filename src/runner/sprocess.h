// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_SPROCESS_H
#define GPGVESKPLUGIN_SPROCESS_H

#include <QProcess>
#include <QVector>

namespace gpgVESKPlugin {

// The runner's child process. Extra descriptors reach this process's child alone: they stay
// close-on-exec in the host, so a process that another thread starts at the same moment never
// inherits them, and are made inheritable between fork and exec of this child only. The child's
// standard input and error are the runner's own pipes, put in place at the same moment; its
// standard output is QProcess's channel.
class SProcess : public QProcess
{
    Q_OBJECT
public:
    explicit SProcess(QObject *parent = nullptr);
    ~SProcess() override;

    // Descriptors the child keeps under the same numbers; set before start().
    void setInheritedDescriptors(const QVector<int> &fds);
    // Descriptors the child gets as its 0, 1 and 2 (each above 2 here; -1: QProcess's own);
    // set before start().
    void setStandardDescriptors(int in, int out, int err);

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
protected:
    void setupChildProcess() override;
#endif

private:
    void prepareChild() const;

    QVector<int> m_inheritedFds;
    int m_standardFds[3] = {-1, -1, -1};
};

} // namespace gpgVESKPlugin

#endif
