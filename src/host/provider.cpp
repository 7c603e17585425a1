// SPDX-License-Identifier: LGPL-2.1-or-later
#include "vesk/provider.h"

namespace VESK {

// Ties each context to its provider and type name, and gives providers do-nothing hooks and empty
// or zero answers as defaults. The provider is not passed to QObject as parent, so it does not
// delete its contexts.
ProviderContext::ProviderContext(Provider *parent, const QString &type)
    : QObject(), m_provider(parent), m_type(type)
{
}

// A copy belongs to no parent object: the caller of clone() owns it.
ProviderContext::ProviderContext(const ProviderContext &from)
    : QObject(), m_provider(from.m_provider), m_type(from.m_type), m_options(from.m_options)
{
}

ProviderContext::~ProviderContext() = default;

Provider *ProviderContext::provider() const
{
    return m_provider;
}

QString ProviderContext::type() const
{
    return m_type;
}

void ProviderContext::setOptions(const ProviderOptions &options)
{
    m_options = options;
}

ProviderOptions ProviderContext::options() const
{
    return m_options;
}

bool ProviderContext::sameProvider(const ProviderContext *c) const
{
    // Compares provider addresses, not types; a null context never matches.
    return c && c->m_provider == m_provider;
}

Provider::~Provider() = default;

void Provider::init()
{
}

void Provider::deinit()
{
}

int Provider::version() const
{
    return 0;
}

QString Provider::credit() const
{
    return QString();
}

QVariantMap Provider::defaultConfig() const
{
    return QVariantMap();
}

void Provider::configChanged(const QVariantMap &config)
{
    // Nothing is kept here, so later calls cannot recover these settings.
    Q_UNUSED(config);
}

} // namespace VESK

VESKPlugin::~VESKPlugin() = default;
