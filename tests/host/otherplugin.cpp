// SPDX-License-Identifier: LGPL-2.1-or-later
// A Qt plug-in that offers some other interface, for the loader test.
#include <QObject>
#include <QtPlugin>

class OtherInterface
{
public:
    virtual ~OtherInterface() = default;
    virtual int answer() const = 0;
};
Q_DECLARE_INTERFACE(OtherInterface, "org.example.OtherInterface/1.0")

class OtherPlugin : public QObject, public OtherInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.example.OtherInterface/1.0")
    Q_INTERFACES(OtherInterface)
public:
    int answer() const override { return 42; }
};

#include "otherplugin.moc"
