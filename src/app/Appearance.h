#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QRect>
#include <QSize>

class QWidget;

namespace trevasse::app {

// Window measures are given in twips, 1440 to the inch; on screen they become
// pixels at the screen's logical resolution: pixels = twips × DPI / 1440.
int twipsToPixels(int twips, int logicalDpi);
QRect twipsRect(const QWidget& reference, int left, int top, int width, int height);
QSize twipsSize(const QWidget& reference, int width, int height);

// The window's sans-serif face at the given size. The preferred family is
// rarely installed on Linux, so metric-compatible families follow it.
QFont sansFont(double points, bool bold = false);
// The serif face of the About box's lines.
QFont serifFont(double points, bool bold = false);

// The light grey behind the read-only fields.
inline QColor fieldGrey() { return {192, 192, 192}; }

// The program's picture, drawn rather than shipped: a sheet coming out of a
// fax machine, with an envelope on it.
QPixmap trevasseLogo(QSize size);
QIcon trevasseIcon();

// Places a dialog centred over the window that opens it, using the outer
// size of both; a centred edge that would lie left of or above the screen's
// origin is put at 0 instead.
void centreOver(QWidget& dialog, const QWidget& owner);

}  // namespace trevasse::app
