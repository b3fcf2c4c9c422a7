// The integer every component carries for its form's own use; the colour
// scheme reads it to choose between the two greens.
#pragma once

class QObject;

namespace pavise {

// 0 for an object that was never given one.
int Tag(const QObject* object);
void SetTag(QObject* object, int tag);

}  // namespace pavise
