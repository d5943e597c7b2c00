/*
 * Shows a shared picture. SetPicture stores it and schedules a paint, while Refresh paints at
 * once. paintEvent draws the picture scaled into the rectangle DestRect works out from the
 * widget's size and its Stretch, Proportional and Center settings.
 */
#include "gui/ImageArea.h"

#include <QPainter>

namespace gui {

ImageArea::ImageArea(QWidget *parent) : QWidget(parent)
{
    // Where no picture is drawn the window's own background shows.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setAutoFillBackground(false);
}

void ImageArea::SetPicture(const QImage &picture)
{
    picture_ = picture;
    update();
}

void ImageArea::Refresh()
{
    repaint();
}

Rect ImageArea::DestRect() const
{
    return gui::DestRect(picture_.width(), picture_.height(), width(), height(),
                         {Stretch, Proportional, Center});
}

void ImageArea::paintEvent(QPaintEvent *)
{
    // With no picture, or a destination with no area, nothing is drawn and the background shows.
    if (picture_.isNull())
        return;
    const Rect r = DestRect();
    if (r.width() <= 0 || r.height() <= 0)
        return;
    QPainter painter(this);
    // Smooths the picture when it is scaled to a destination of another size.
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRect(r.left, r.top, r.width(), r.height()), picture_);
}

} // namespace gui
