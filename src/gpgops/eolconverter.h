// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_EOLCONVERTER_H
#define GPGVESKPLUGIN_EOLCONVERTER_H

#include <QByteArray>
#include <QQueue>

namespace gpgVESKPlugin {

// Converts line ends between gpg's CR LF and the caller's LF, one chunk of a stream at a time. In the
// ToGpg direction it also turns gpg's counts of bytes written back into counts of the caller's bytes.
class EolConverter
{
public:
    enum Mode { FromGpg = 0, ToGpg = 1 };

    void setup(Mode m);
    QByteArray convert(const QByteArray &buf);
    QByteArray flush();
    QByteArray convertAll(const QByteArray &buf);
    int toCallerCount(int written);

    Mode mode() const { return m_mode; }

private:
    Mode m_mode = FromGpg;
    bool m_pendingCr = false;
    int m_pendingBytes = 0;
    QQueue<int> m_lineSizes;
};

} // namespace gpgVESKPlugin

#endif
