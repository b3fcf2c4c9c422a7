// The news window. Placeholder until it is built: it never appears, as the
// window does when its page does not load.
#pragma once

#include <QWidget>

namespace pavise {

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(QWidget* owner);
};

}  // namespace pavise
