/*
 * Fetches a news page and, if its title carries the expected marker, slides a small window up from
 * below the primary screen's bottom edge. The constructor starts the request, and its completion
 * either starts the rise timer or closes the window, then reports the verdict through PageChecked.
 * The rise timer moves the window pixel by pixel and starts the stay timer on the way, which
 * finally stops both and closes the window.
 */
#include "ui/AdvertWindow.h"

#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QScreen>
#include <QStringDecoder>
#include <QTextBrowser>
#include <QTimer>

#include "platform/Desktop.h"
#include "ui/Colours.h"
#include "ui/Pictures.h"

namespace pavise {

namespace {

constexpr const char* kShippedMarkerTitle = "翠垣防火墙个人版新消息";
constexpr int kStopHeight = 200;  // the window rises until its top is 201 pixels up
// Counted in pixels above the bottom edge: the stay time begins here, while the window is still
// rising.
constexpr int kStayLine = 100;
constexpr int kTransferTimeout = 15000;

}  // namespace

TForm1* Form1 = nullptr;

int TForm1::screenWidth_ = 0;
int TForm1::screenHeight_ = 0;

QUrl NewsPageAddress(const std::filesystem::path& programDir) {
    if (const char* address = std::getenv("PAVISE_NEWS_ADDRESS"); address && *address)
        return QUrl::fromUserInput(QString::fromUtf8(address));
    return QUrl::fromLocalFile(QString::fromStdString((programDir / "news.html").string()));
}

QString NewsMarkerTitle() {
    // An unset variable gives a null pointer, which fromUtf8 turns into an empty string. A title
    // of the wrong length falls back to the built-in one, since IsMarkerTitle could not match it.
    const QString title = QString::fromUtf8(std::getenv("PAVISE_NEWS_TITLE"));
    return title.size() == kNewsMarkerLength ? title : QString::fromUtf8(kShippedMarkerTitle);
}

bool TForm1::IsMarkerTitle(const QString& title, const QString& marker) {
    // When the marker has the required length itself, both tests together amount to equality; a
    // shorter marker may stand anywhere in the title.
    return title.size() == kNewsMarkerLength && title.contains(marker);
}

TForm1::TForm1(QWidget* owner, const std::filesystem::path& programDir)
    : TForm1(owner, NewsPageAddress(programDir), NewsMarkerTitle()) {}

TForm1::TForm1(QWidget* owner, const QUrl& page, const QString& markerTitle)
    // Placed and moved by itself alone: a window manager would pull a window
    // that starts below the screen's edge back onto the screen.
    : QWidget(owner, Qt::Tool | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint | Qt::WindowStaysOnTopHint),
      marker_(markerTitle) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("翠垣防火墙"));
    setWindowIcon(QIcon(EmblemPicture(32)));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFont(FormFont(12, true));

    // The tool window's frame and caption are drawn here; the client area
    // holds the browser, whose top rows are cut off.
    auto* client = new QWidget(this);
    client->setGeometry(kBorder, kCaptionHeight, 222, 103);
    WB = new QTextBrowser(client);
    // Starting at -7 with height 110, the browser ends at 103, the client's height, so just its
    // top seven rows are clipped.
    WB->setGeometry(0, -7, 222, 110);
    WB->setOpenLinks(false);
    WB->setFrameShape(QFrame::NoFrame);
    WB->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    WB->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(WB, &QTextBrowser::anchorClicked, this, &TForm1::LinkClicked);

    Timer1 = new QTimer(this);
    Timer1->setInterval(kRiseStep);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    Timer2 = new QTimer(this);
    Timer2->setInterval(kStayTime);
    connect(Timer2, &QTimer::timeout, this, &TForm1::Timer2Timer);

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        screenWidth_ = screen->size().width();
        screenHeight_ = screen->size().height();
    }
    setFixedSize(kWidth, kHeight);
    // The top edge starts at the screen height, just out of sight, and the right edge is flush
    // with the screen's.
    move(screenWidth_ - kWidth, screenHeight_);
    network_ = new QNetworkAccessManager(this);
    Navigate(page);
}

void TForm1::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), BandColour());
    painter.setPen(QColor(0x03, 0x22, 0x00));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    painter.drawPixmap(kBorder + 2, (kCaptionHeight - 16) / 2, EmblemPicture(16));
    painter.setPen(Qt::white);
    painter.drawText(QRect(kBorder + 22, 0, kWidth - 2 * kBorder - 22, kCaptionHeight),
                     Qt::AlignVCenter | Qt::AlignLeft, windowTitle());
}

void TForm1::Navigate(const QUrl& page) {
    QNetworkRequest request(page);
    request.setTransferTimeout(kTransferTimeout);
    reply_ = network_->get(request);
    // A page larger than any news page is not one.
    connect(reply_, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64) {
        // abort() emits finished, so an oversized page reaches WBDocumentComplete as an error and
        // is rejected there.
        if (received > kMaxPageSize && reply_) reply_->abort();
    });
    connect(reply_, &QNetworkReply::finished, this, &TForm1::WBDocumentComplete);
}

void TForm1::WBDocumentComplete() {
    QNetworkReply* reply = reply_;
    reply_ = nullptr;
    // This runs inside the reply's own signal, so deletion is deferred; the reply stays valid for
    // the reads below.
    reply->deleteLater();
    bool accepted = false;
    if (reply->error() == QNetworkReply::NoError) {
        const QByteArray page = reply->readAll();
        QStringDecoder decoder = QStringDecoder::decoderForHtml(page);
        WB->setHtml(decoder.isValid() ? decoder.decode(page) : QString::fromUtf8(page));
        // The title comes from the parsed document, so it can be read only after setHtml.
        pageTitle_ = WB->documentTitle();
        accepted = IsMarkerTitle(pageTitle_, marker_);
    }
    if (accepted)
        Timer1->start();
    else
        close();
    emit PageChecked(accepted);
}

void TForm1::Timer1Timer() {
    // On a screen 1080 pixels high, the stay timer starts once y reaches 980, and the isActive
    // test keeps later ticks from restarting it. The last move goes from 880 to 879, after which
    // ticks change nothing.
    if (y() <= screenHeight_ - kStayLine && !Timer2->isActive()) Timer2->start();
    if (y() >= screenHeight_ - kStopHeight) {
        move(x(), y() - 1);
        show();
    }
}

void TForm1::Timer2Timer() {
    // Hidden for good: the timers have nothing left to do.
    Timer1->stop();
    // The timer repeats by default, so it must be stopped as well.
    Timer2->stop();
    close();
}

// The browser has setOpenLinks(false), so a click only arrives here as a signal; links with other
// schemes are ignored.
void TForm1::LinkClicked(const QUrl& link) {
    // Only web addresses leave the window, opened by the desktop's browser.
    if (link.scheme() == QLatin1String("http") || link.scheme() == QLatin1String("https"))
        platform::RunProgram(link.toString().toStdString());
}

}  // namespace pavise
