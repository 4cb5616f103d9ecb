#include "app/Appearance.h"

#include <QPainter>
#include <QPainterPath>
#include <QStringList>
#include <QWidget>
#include <cmath>

namespace trevasse::app {
namespace {

QFont fontOf(const QStringList& families, QFont::StyleHint hint, double points, bool bold) {
  QFont font;
  font.setFamilies(families);
  font.setStyleHint(hint);
  font.setPointSizeF(points);
  font.setBold(bold);
  return font;
}

int clampedAtZero(double edge) { return edge > 0 ? static_cast<int>(std::lround(edge)) : 0; }

}  // namespace

int twipsToPixels(int twips, int logicalDpi) {
  return static_cast<int>(std::lround(twips * static_cast<double>(logicalDpi) / 1440.0));
}

QRect twipsRect(const QWidget& reference, int left, int top, int width, int height) {
  const int dpiX = reference.logicalDpiX();
  const int dpiY = reference.logicalDpiY();
  return {twipsToPixels(left, dpiX), twipsToPixels(top, dpiY), twipsToPixels(width, dpiX),
          twipsToPixels(height, dpiY)};
}

QSize twipsSize(const QWidget& reference, int width, int height) {
  return {twipsToPixels(width, reference.logicalDpiX()),
          twipsToPixels(height, reference.logicalDpiY())};
}

QFont sansFont(double points, bool bold) {
  return fontOf(
      {QStringLiteral("MS Sans Serif"), QStringLiteral("Arial"), QStringLiteral("Liberation Sans")},
      QFont::SansSerif, points, bold);
}

QFont serifFont(double points, bool bold) {
  return fontOf({QStringLiteral("Times New Roman"), QStringLiteral("Liberation Serif")},
                QFont::Serif, points, bold);
}

QPixmap trevasseLogo(QSize size) {
  QPixmap pixmap(size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Everything is drawn on a 64 × 64 grid and scaled to the requested size,
  // so the icon and the About box's stretched picture are the same drawing.
  p.scale(size.width() / 64.0, size.height() / 64.0);

  const QColor ink(40, 52, 70);
  p.setPen(QPen(ink, 2));

  // The sheet, rising out of the machine, with its folded corner.
  QPainterPath sheet;
  sheet.moveTo(16, 4);
  sheet.lineTo(40, 4);
  sheet.lineTo(48, 12);
  sheet.lineTo(48, 40);
  sheet.lineTo(16, 40);
  sheet.closeSubpath();
  p.setBrush(Qt::white);
  p.drawPath(sheet);
  p.drawLine(QPointF(40, 4), QPointF(40, 12));
  p.drawLine(QPointF(40, 12), QPointF(48, 12));
  p.setPen(QPen(QColor(150, 160, 175), 2));
  for (int y = 16; y <= 22; y += 6) p.drawLine(QPointF(21, y), QPointF(37, y));

  // The envelope on the sheet.
  p.setPen(QPen(QColor(160, 40, 40), 2));
  p.setBrush(QColor(250, 232, 200));
  p.drawRect(QRectF(22, 26, 20, 12));
  p.drawPolyline(QPolygonF({QPointF(22, 26), QPointF(32, 33), QPointF(42, 26)}));

  // The machine.
  p.setPen(QPen(ink, 2));
  p.setBrush(QColor(70, 96, 130));
  p.drawRoundedRect(QRectF(6, 38, 52, 22), 4, 4);
  p.setBrush(QColor(30, 38, 50));
  p.drawRect(QRectF(14, 38, 36, 4));
  p.setBrush(QColor(120, 220, 140));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPointF(48, 51), 3, 3);
  return pixmap;
}

QIcon trevasseIcon() {
  QIcon icon;
  for (const int side : {16, 24, 32, 48, 64, 128}) icon.addPixmap(trevasseLogo(QSize(side, side)));
  return icon;
}

void centreOver(QWidget& dialog, const QWidget& owner) {
  const QRect outer = owner.frameGeometry();
  // The dialog is not on screen yet, so the window manager has not told its
  // frame; it gets the same decorations as the window that opens it.
  const QSize own = dialog.size() + (outer.size() - owner.size());
  const double left = outer.x() + (outer.width() - own.width()) / 2.0;
  const double top = outer.y() + (outer.height() - own.height()) / 2.0;
  dialog.move(clampedAtZero(left), clampedAtZero(top));
}

}  // namespace trevasse::app
