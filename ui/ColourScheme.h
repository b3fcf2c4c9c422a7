// Paints a form and its controls in the program's two greens, as the tags of
// the controls choose.
#pragma once

class QWidget;

namespace pavise {

// Every widget the form holds, in creation order: a Tag of 0 selects the main
// colour, 1 the second colour, anything else keeps the colour chosen before.
// Memos, panels, labels, plain edits, group boxes, combo boxes, grids and
// trees take the colour; masked edits, check boxes, buttons and tab pages
// keep their own.
void ApplyColourScheme(QWidget* form);

}  // namespace pavise
