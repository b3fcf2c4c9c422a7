// The application rules list: one panel per program, embedded in the console.
#pragma once

#include <QWidget>

namespace pavise {

class TfrmAppRulesList : public QWidget {
    Q_OBJECT
public:
    // Embedded in the console; clears frmAppRulesList when destroyed.
    explicit TfrmAppRulesList(QWidget* parent);
    ~TfrmAppRulesList() override;
};

}  // namespace pavise
