// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_GPGOPTEST_H
#define VESK_GPGOPTEST_H

// Small pieces the operation tests share.

#include "gpgop.h"
#include "testsupport.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

namespace GpgOpTest {

// Calls the starter of type with these extra inputs (each starter takes the ones it needs). A new
// type that has no case here does not compile (-Wswitch).
inline void startType(gpgVESKPlugin::GpgOp &op, int type, const QStringList &recipients, const QString &keyId,
                      const QByteArray &data)
{
    using gpgVESKPlugin::GpgOp;
    // The cast back to the enum is what lets the compiler check the cases, and a default label
    // would silence that check. A number that matches no enumerator falls through and starts
    // nothing.
    switch (GpgOp::Type(type)) {
    case GpgOp::CheckVersion:
        op.doCheckVersion();
        break;
    case GpgOp::SecretRingFile:
        op.doSecretRingFile();
        break;
    case GpgOp::PublicRingFile:
        op.doPublicRingFile();
        break;
    case GpgOp::ListSecretKeys:
        op.doListSecretKeys(keyId);
        break;
    case GpgOp::ListPublicKeys:
        op.doListPublicKeys(keyId);
        break;
    case GpgOp::Encrypt:
        // From here to DetachedVerify the starter alone is not enough: the caller still has to
        // send the message with write() and close it with endWrite(), as startOp() in
        // tst_faults.cpp does.
        op.doEncrypt(recipients);
        break;
    case GpgOp::Decrypt:
        op.doDecrypt();
        break;
    case GpgOp::Sign:
        op.doSign(keyId);
        break;
    case GpgOp::SignEncrypt:
        op.doSignEncrypt(keyId, recipients);
        break;
    case GpgOp::ClearSign:
        op.doClearSign(keyId);
        break;
    case GpgOp::DetachedSign:
        op.doDetachedSign(keyId);
        break;
    case GpgOp::Verify:
        op.doVerify();
        break;
    case GpgOp::DetachedVerify:
        // Here data is the detached signature, while the message itself goes in through write().
        // For the two import types data holds the keys instead.
        op.doDetachedVerify(data);
        break;
    case GpgOp::ImportKey:
        op.doImportKey(data);
        break;
    case GpgOp::ExportKey:
        op.doExportKey(keyId);
        break;
    case GpgOp::DeleteKey:
        op.doDeleteKey(keyId);
        break;
    case GpgOp::ListPublicKeysWithKeygrips:
        op.doListPublicKeysWithKeygrips();
        break;
    case GpgOp::ListAgentKeys:
        op.doListAgentKeys();
        break;
    case GpgOp::ImportKeys:
        op.doImportKeys(data);
        break;
    case GpgOp::ExportKeys:
        // The recipients list doubles as the list of keys to export, here and for the secret keys.
        op.doExportKeys(recipients);
        break;
    case GpgOp::ExportSecretKeys:
        op.doExportSecretKeys(recipients);
        break;
    case GpgOp::DeleteSecretAndPublicKey:
        op.doDeleteSecretAndPublicKey(keyId);
        break;
    case GpgOp::GenerateKey:
        // None of the caller's inputs are used here; the new key's values are fixed.
        op.doGenerateKey(QStringLiteral("New <new@example.org>"), QStringLiteral("ed25519"),
                         QStringLiteral("never"), false);
        break;
    case GpgOp::AddSubkey:
        op.doAddSubkey(keyId, QStringLiteral("cv25519"), QStringLiteral("never"), false);
        break;
    case GpgOp::SetOwnerTrust:
        op.doSetOwnerTrust(keyId, GpgOp::OwnerTrustFull);
        break;
    case GpgOp::CertifyKey:
        // Both key arguments get the same keyId, so one key is enough for a caller to start this
        // type.
        op.doCertifyKey(keyId, keyId, QStringList(), true);
        break;
    case GpgOp::SetExpiry:
        op.doSetExpiry(keyId, QStringLiteral("1y"), false);
        break;
    case GpgOp::GenerateRevocation:
        op.doGenerateRevocation(keyId, 0, QStringList());
        break;
    case GpgOp::SymmetricEncrypt:
        op.doSymmetricEncrypt(recipients);
        break;
    case GpgOp::TypeCount:
        // TypeCount has a case only to satisfy -Wswitch. QFAIL records the failure and returns
        // from this function alone, so the caller's next statements still run.
        QFAIL("not a type");
    }
}

// A folder with the fake gpg as "gpg-connect-agent" and, unless left out, as "gpg", the way an
// installation has its tools side by side. A GpgOp made with gpg() runs them.
class FakeTools
{
public:
    explicit FakeTools(bool withGpg = true)
    {
        const QString fake = TestSupport::fakeGpgPath();
        // The checks short-circuit, so no link is attempted in a folder that could not be created,
        // and one failed link makes isValid() false.
        m_ok = m_dir.isValid() && (!withGpg || QFile::link(fake, gpg())) &&
               QFile::link(fake, m_dir.filePath(QStringLiteral("gpg-connect-agent")));
    }
    bool isValid() const { return m_ok; }
    // The path is returned even when withGpg was false, and then names a file that does not exist.
    QString gpg() const { return m_dir.filePath(QStringLiteral("gpg")); }

private:
    // Its destructor removes the folder and the links, so this object must outlive every run
    // started through gpg().
    QTemporaryDir m_dir;
    bool m_ok = false;
};

} // namespace GpgOpTest

#endif
