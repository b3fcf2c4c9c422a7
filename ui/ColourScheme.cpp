/*
 * Recolours a finished form in one walk over its child widgets, carrying the current colour from
 * one widget to the next. TakesColour decides by class which controls accept it, and Paint writes
 * it into their palettes. Controls and tags must be in place before the call, since widgets added
 * later are not visited.
 */
#include "ui/ColourScheme.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

#include "ui/Buttons.h"
#include "ui/Colours.h"
#include "ui/Tag.h"

namespace pavise {

namespace {

bool TakesColour(QWidget* widget) {
    if (qobject_cast<QTextEdit*>(widget) || qobject_cast<QPlainTextEdit*>(widget)) return true;
    if (qobject_cast<TPanel*>(widget) || qobject_cast<QLabel*>(widget)) return true;
    if (qobject_cast<TMaskEdit*>(widget)) return false;
    // An input mask makes an ordinary line edit count as masked, so the address field of the
    // settings window keeps its own colour.
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->inputMask().isEmpty();
    if (qobject_cast<QGroupBox*>(widget) || qobject_cast<QComboBox*>(widget)) return true;
    return qobject_cast<QAbstractItemView*>(widget) != nullptr;
}

void Paint(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    // Controls fill themselves from different palette roles, so all three get the same colour.
    palette.setColor(QPalette::Window, colour);
    palette.setColor(QPalette::Base, colour);
    palette.setColor(QPalette::Button, colour);
    widget->setPalette(palette);
    if (!IsTransparent(widget)) widget->setAutoFillBackground(true);
}

}  // namespace

void ApplyColourScheme(QWidget* form) {
    const QColor main = MainColour();
    QPalette palette = form->palette();
    palette.setColor(QPalette::Window, main);
    form->setPalette(palette);
    QColor current = main;
    for (QWidget* widget : form->findChildren<QWidget*>()) {
        // The line edit inside a combo box or spin box belongs to that control.
        if (widget->parentWidget() && (qobject_cast<QComboBox*>(widget->parentWidget()) ||
                                       qobject_cast<QAbstractItemView*>(widget->parentWidget())))
            continue;
        // The skip above comes first, so a skipped inner widget cannot change the colour handed on
        // to later controls.
        switch (Tag(widget)) {
            case 0: current = main; break;
            case 1: current = SecondColour(); break;
            default: break;
        }
        if (TakesColour(widget)) Paint(widget, current);
    }
}

}  // namespace pavise
