#include "ui/PanelAccessibility.h"

#include <QAccessibleWidget>

#include "ui/ImageView.h"
#include "ui/KestovaPanel.h"
#include "ui/SeparatorLine.h"

namespace kestova {

namespace {

// Asked with every class name of an object's hierarchy, most derived first,
// so these names come before the plain QWidget the built-in factory knows.
QAccessibleInterface* panelPartAccessible(const QString& className, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) return nullptr;
    if (className == QLatin1String(KestovaPanel::staticMetaObject.className())) {
        return new QAccessibleWidget(widget, QAccessible::Dialog);
    }
    if (className == QLatin1String(ImageView::staticMetaObject.className())) {
        return new QAccessibleWidget(widget, QAccessible::Graphic);
    }
    if (className == QLatin1String(SeparatorLine::staticMetaObject.className())) {
        return new QAccessibleWidget(widget, QAccessible::Separator);
    }
    return nullptr;
}

}  // namespace

void installPanelAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(panelPartAccessible);
        return true;
    }();
    (void)installed;
}

}  // namespace kestova
