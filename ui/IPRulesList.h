// The IP rules list, embedded in the console.
#pragma once

#include <QWidget>

namespace pavise {

class TfrmIPRulesList : public QWidget {
    Q_OBJECT
public:
    // Embedded in the console; clears frmIPRulesList when destroyed.
    explicit TfrmIPRulesList(QWidget* parent);
    ~TfrmIPRulesList() override;
};

}  // namespace pavise
