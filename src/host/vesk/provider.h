#ifndef VESK_PROVIDER_H
#define VESK_PROVIDER_H

#include "vesk_export.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace VESK {

// A source of cryptographic contexts. The host owns every provider it loads and every context it
// gets from one.
class VESK_EXPORT Provider
{
public:
    class VESK_EXPORT Context : public QObject
    {
        Q_OBJECT
    public:
        ~Context() override;
        Provider *provider() const;
        QString type() const;
        bool sameProvider(const Context *c) const;
        // A new, independent copy, or nullptr when the context cannot be copied.
        virtual Context *clone() const = 0;

    protected:
        Context(Provider *parent, const QString &type);
        Context(const Context &from);

    private:
        Context &operator=(const Context &) = delete;
        Provider *m_provider;
        QString m_type;
    };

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
