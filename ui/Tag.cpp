/*
 * Keeps an integer on a QObject as a Qt property.
 */
#include "ui/Tag.h"

#include <QObject>
#include <QVariant>

namespace pavise {

namespace {
constexpr const char* kTagProperty = "Tag";
}

int Tag(const QObject* object) { return object ? object->property(kTagProperty).toInt() : 0; }

// Unlike Tag, this needs a non-null object.
void SetTag(QObject* object, int tag) { object->setProperty(kTagProperty, tag); }

}  // namespace pavise
