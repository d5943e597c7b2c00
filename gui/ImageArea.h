#pragma once
// The image area: draws one picture scaled into the rectangle DestRect gives,
// and nothing outside it.

#include "gui/DestRect.h"

#include <QImage>
#include <QWidget>

namespace gui {

class ImageArea : public QWidget {
    Q_OBJECT
public:
    explicit ImageArea(QWidget *parent = nullptr);

    bool Stretch = false;
    bool Proportional = false;
    bool Center = false;

    // Shares the picture (no pixel copy); a null picture draws nothing.
    void SetPicture(const QImage &picture);
    const QImage &Picture() const { return picture_; }
    // Repaints at once.
    void Refresh();

    Rect DestRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage picture_;
};

} // namespace gui
