// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GNUPGPLUGIN_H
#define GNUPGPLUGIN_H

#include <vesk/provider.h>

#include <QObject>

// The provider: no state of its own; every context it makes is owned by the caller.
class gnupgProvider : public VESK::Provider
{
public:
    void init() override;
    int veskVersion() const override;
    QString name() const override;
    QStringList features() const override;
    Context *createContext(const QString &type) override;
};

// The plug-in's root object. Qt's plug-in entry keeps the single instance in a guarded pointer.
class gnupgPlugin : public QObject, public VESKPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID VESKPlugin_iid FILE "vesk-gnupg.json")
    Q_INTERFACES(VESKPlugin)
public:
    // A new provider on every call; the caller owns it.
    VESK::Provider *createProvider() override;
};

#endif
