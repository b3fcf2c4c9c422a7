// The news window: loads the news page and, when the page carries the marker
// title, slides up from the bottom right corner of the screen, stays for
// about ten seconds and hides. Any other page closes it unseen.
#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>
#include <filesystem>

class QNetworkAccessManager;
class QNetworkReply;
class QTextBrowser;
class QTimer;

namespace pavise {

// The page shown: $PAVISE_NEWS_ADDRESS, else the page the program folder
// ships (nothing leaves the machine unless the user names another).
QUrl NewsPageAddress(const std::filesystem::path& programDir);
// The title the page must carry: $PAVISE_NEWS_TITLE when it is 11 characters
// long, else the shipped page's title.
QString NewsMarkerTitle();
inline constexpr int kNewsMarkerLength = 11;

class TForm1 : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 230;
    static constexpr int kHeight = 130;
    static constexpr int kRiseStep = 20;     // ms per pixel
    static constexpr int kStayTime = 10000;  // ms after the 100-pixel line
    static constexpr qint64 kMaxPageSize = 1 << 20;
    static constexpr int kBorder = 4;
    static constexpr int kCaptionHeight = 23;

    // The news page of `programDir`, or the one the environment names.
    TForm1(QWidget* owner, const std::filesystem::path& programDir);
    TForm1(QWidget* owner, const QUrl& page, const QString& markerTitle);

    // The title of the loaded page (empty until loaded).
    QString PageTitle() const { return pageTitle_; }
    // True when the page carried the marker; the window then slides in.
    static bool IsMarkerTitle(const QString& title, const QString& marker);

    void WBDocumentComplete();
    void Timer1Timer();
    void Timer2Timer();

    QTextBrowser* WB;
    QTimer* Timer1;
    QTimer* Timer2;

signals:
    // The page was loaded and judged: the window slides in or has closed.
    void PageChecked(bool accepted);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void Navigate(const QUrl& page);
    void LinkClicked(const QUrl& link);

    static int screenWidth_;
    static int screenHeight_;
    QString marker_;
    QString pageTitle_;
    QNetworkAccessManager* network_;
    QNetworkReply* reply_ = nullptr;
};

// The news window made at start-up.
extern TForm1* Form1;

}  // namespace pavise
