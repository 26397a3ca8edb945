#pragma once

#include <QString>

class QAbstractScrollArea;
class QFileDialog;

// Style sheets for the Qt widgets the library shows as they come (scroll bars, the file dialog),
// in the app's warm palette. Sizes are logical pixels, so they scale with the display.
namespace moxie::theme {

// Slim rounded scroll bars without arrow buttons: a soft handle on no track.
QString scrollBarSheet();

// Gives both scroll bars of `area` the slim look.
void styleScrollBars(QAbstractScrollArea& area);

// Qt's own file dialog in the library's look: warm background, rounded fields, lists and buttons,
// the accept button filled with the accent, plain words on the buttons, drop-down arrows drawn as
// the library's chevron, columns that are never cut and slim scroll bars. Call on a new dialog,
// before its parts are renamed; what it adds goes with the dialog.
void styleFileDialog(QFileDialog& dialog);

}  // namespace moxie::theme
