#include "ui/AdvertWindow.h"

namespace pavise {

TForm1::TForm1(QWidget* owner) : QWidget(owner, Qt::Tool) {
    setWindowTitle(QStringLiteral("翠垣防火墙"));
    resize(230, 130);
}

}  // namespace pavise
