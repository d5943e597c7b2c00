#include "gui/SaveDialog.h"

namespace gui {

bool SaveDialog::Execute() { return false; }

QString ApplyDefaultExt(const QString &path, const QString &,
                        const std::function<bool(const QString &)> &)
{
    return path;
}

} // namespace gui
