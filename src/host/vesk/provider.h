// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_PROVIDER_H
#define VESK_PROVIDER_H

#include "vesk_export.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace VESK {

class Provider;

// Where a context's runs take place: the folder its keys live in (for GnuPG, the home) and the
// program it runs. An empty member leaves the provider's default (for GnuPG: GNUPGHOME, else its
// usual home; the configured gpg, else "gpg" from PATH).
struct VESK_EXPORT ProviderOptions
{
    QString homeDir;
    QString program;

    bool operator==(const ProviderOptions &o) const { return homeDir == o.homeDir && program == o.program; }
    bool operator!=(const ProviderOptions &o) const { return !(*this == o); }
};

// One context of a provider, reached as Provider::Context (moc cannot handle a nested QObject class,
// hence the separate name). The copy constructor copies the provider and the type, for clone().
class VESK_EXPORT ProviderContext : public QObject
{
    Q_OBJECT
public:
    ~ProviderContext() override;
    Provider *provider() const;
    QString type() const;
    bool sameProvider(const ProviderContext *c) const;
    // A new, independent copy, or nullptr when the context cannot be copied.
    virtual ProviderContext *clone() const = 0;
    // Where this context's runs take place, read when a run starts: set it before start().
    void setOptions(const ProviderOptions &options);
    ProviderOptions options() const;

protected:
    ProviderContext(Provider *parent, const QString &type);
    ProviderContext(const ProviderContext &from);

private:
    ProviderContext &operator=(const ProviderContext &) = delete;
    Provider *m_provider;
    QString m_type;
    ProviderOptions m_options;
};

// A source of cryptographic contexts. The host owns every provider it loads and every context it
// gets from one.
class VESK_EXPORT Provider
{
public:
    using Context = ProviderContext;

    virtual ~Provider();
    virtual void init();
    virtual void deinit();
    // The provider's own version, 0xMMNNPP; the base returns 0.
    virtual int version() const;
    // The host version the provider was built for.
    virtual int veskVersion() const = 0;
    virtual QString name() const = 0;
    virtual QStringList features() const = 0;
    virtual QString credit() const;
    virtual Context *createContext(const QString &type) = 0;
    virtual QVariantMap defaultConfig() const;
    virtual void configChanged(const QVariantMap &config);
};

} // namespace VESK

// What a provider plug-in's root object offers the host.
class VESK_EXPORT VESKPlugin
{
public:
    virtual ~VESKPlugin();
    virtual VESK::Provider *createProvider() = 0;
};

#define VESKPlugin_iid "org.vesk.VESKPlugin/2.0"
Q_DECLARE_INTERFACE(VESKPlugin, VESKPlugin_iid)

#endif
