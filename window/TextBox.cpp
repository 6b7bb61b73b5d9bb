#include "TextBox.h"
#include "TextForms.h"

#include <QRegularExpression>

#include <QAbstractTextDocumentLayout>
#include <QElapsedTimer>
#include <QPaintEvent>
#include <QRegion>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <optional>

#include "RunFace.h"
#include "Timer.h"
#include "DisplayText.h"

namespace {
QString ToBoxLines(QString AText) {
  AText.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return AText;
}

// Only the text's last character decides where an entry goes, so adding
// stays cheap however long the box has grown.
QString TailOf(QChar ALast) {
  return ALast == QChar::ParagraphSeparator || ALast == QLatin1Char('\n') || ALast == QLatin1Char('\r')
             ? QStringLiteral("\r\n")
             : QString(ALast);
}

QString Tail(const QTextDocument* ADoc) {
  const int count = ADoc->characterCount();  // counts the closing paragraph separator
  return count <= 1 ? QString() : TailOf(ADoc->characterAt(count - 2));
}

// A run's entries come no more often than its timer ticks: an entry that
// finds its frame open this long is the frame's last, and shows it at once
// rather than leave the program to be woken for it a moment later.
constexpr int ShowAtEntryAfterMs = BoxFrameMs - TimerFloorMs;

// The entries of a frame and what they leave for the box to do, done once a
// frame: the entries are kept as text and go into the document together,
// with its layout told nothing, so that the box neither lays out again, nor
// scrolls, nor repaints for each one; the frame gives it its new scroll
// ranges, puts the caret behind the last entry, scrolls to it and repaints
// from the first line changed down.
class TBoxFrame final : public QObject {
public:
  explicit TBoxFrame(QPlainTextEdit* ABox) : QObject(ABox), FBox(ABox) {
    FTimer.setSingleShot(true);
    QObject::connect(&FTimer, &QTimer::timeout, this, [this] { Show(); });
  }

  void Add(const QString& AEntry) {
    const bool opening = !FTimer.isActive();
    if (opening && FFrom < 0) {
      // Whether the view stands at the bottom is told before the first new
      // line of the frame: the box may take some of the new lines into its
      // scroll range before the frame ends.
      const QScrollBar* bar = FBox->verticalScrollBar();
      FValueAtStart = bar->value();
      FAtBottomAtStart = bar->value() >= bar->maximum();
    }
    const QString tail = FPending.isEmpty() ? Tail(FBox->document()) : TailOf(FPending.back());
    // A CR that ends the text so far is a break of its own, as it is in the
    // document: inserted together, a CR and an LF would make one.
    if (!FPending.isEmpty() && FPending.back() == QLatin1Char('\r')) FPending.back() = QLatin1Char('\n');
    FPending += ToBoxLines(EntryAppendix(tail, AEntry));
    if (opening) {
      FTimer.start(BoxFrameMs);
      FOpened.start();
    } else if (FOpened.elapsed() >= ShowAtEntryAfterMs) {
      Show();
    }
  }

  // The frame's entries into the document, for a reader of the whole text.
  void Commit() {
    if (FPending.isEmpty()) return;
    QTextDocument* doc = FBox->document();
    QTextCursor cursor(doc);
    const QSignalBlocker quiet(doc->documentLayout());
    // Begun first: inside an edit block the cursors wait with laying out
    // the line they stand on until the edit is done.
    cursor.beginEditBlock();
    cursor.setPosition(doc->characterCount() - 1);
    if (FFrom < 0) FFrom = cursor.position();
    cursor.insertText(FPending);
    cursor.endEditBlock();
    FPending.clear();
  }

  // The whole text changes the ordinary way: the box shows it in full.
  void Drop() {
    FPending.clear();
    FTimer.stop();
    FFrom = -1;
  }

  void Show() {
    Commit();
    FTimer.stop();
    if (FFrom < 0) return;
    QTextDocument* doc = FBox->document();
    // Text set around these functions may have left less than there was.
    const int from = std::min(FFrom, doc->characterCount() - 1);
    FFrom = -1;
    // The box follows its new lines only while its view is at the bottom
    // and nothing is selected, as a terminal does: a user who scrolled up
    // to read, or selected lines to copy, keeps his view and his selection.
    const QTextCursor caret = FBox->textCursor();
    const bool follow =
        FAtBottomAtStart && FBox->verticalScrollBar()->value() == FValueAtStart && !caret.hasSelection();
    QAbstractTextDocumentLayout* layout = doc->documentLayout();
    emit layout->documentSizeChanged(layout->documentSize());
    if (follow) {
      // The caret goes behind the new line and the box scrolls to show it.
      // A caret that stood at the end has moved on with the text.
      if (!caret.atEnd()) {
        QTextCursor end(doc);
        end.movePosition(QTextCursor::End);
        FBox->setTextCursor(end);
      }
      FBox->ensureCursorVisible();
    }
    // What lies above the first line changed was scrolled, not changed. (A
    // cursor made on a block knows its place without laying out its line.)
    QWidget* view = FBox->viewport();
    const int top = std::max(0, FBox->cursorRect(QTextCursor(doc->findBlock(from))).top());
    if (top < view->height()) view->update(0, top, view->width(), view->height() - top);
  }

private:
  QPlainTextEdit* FBox;
  QString FPending;  // the entries not yet in the document, as its lines
  QElapsedTimer FOpened;  // since the frame's first entry
  int FFrom = -1;  // where the first entry not yet shown went
  int FValueAtStart = 0;  // the view's place and whether it stood at the
  bool FAtBottomAtStart = true;  // bottom before that entry came
  QTimer FTimer;
};

// The box's frame, if it has one: a child of the box, gone with it.
TBoxFrame* FindFrame(const QPlainTextEdit* ABox) {
  // Looked up at every entry: most of the box's other children are widgets.
  for (QObject* child : ABox->children())
    if (!child->isWidgetType())
      if (auto* frame = dynamic_cast<TBoxFrame*>(child)) return frame;
  return nullptr;
}

// A vertical bar whose handle follows range and position changes at most
// every BoxHandleFrameMs: the handle of a box of thousands of lines moves by
// less than a pixel per line, and repainting the bar each frame would cost
// more than the lines. What the user does with the bar shows at once. A
// change that leaves the bar looking as it was painted repaints nothing: a
// box following its end keeps its handle at the bottom, and the style's
// drawing of a bar is among the dearest of the window (its long strokes are
// shared out to other threads and waited for).
class TBoxScrollBar final : public QScrollBar {
public:
  TBoxScrollBar() : QScrollBar(Qt::Vertical) {
    FLater.setSingleShot(true);
    QObject::connect(&FLater, &QTimer::timeout, this, [this] { Follow(SliderValueChange); });
  }

protected:
  void sliderChange(SliderChange AChange) override {
    if (isSliderDown() || underMouse()) {
      Follow(AChange);
    } else if (!FLater.isActive()) {
      // Even when the frame is over, the bar follows once the change is
      // done: a box's new range comes before its new position, and the
      // look between the two is not one to compare with.
      const qint64 wait = FSinceShown.isValid() ? BoxHandleFrameMs - FSinceShown.elapsed() : 0;
      FLater.start(static_cast<int>(std::max<qint64>(wait, 0)));
    }
  }

  void paintEvent(QPaintEvent* AEvent) override {
    // A paint of part of the bar leaves the rest as it was: what the whole
    // bar shows is then unknown, and the next change repaints it.
    if ((QRegion(rect()) - AEvent->region()).isEmpty())
      FPainted = Look();
    else
      FPainted.reset();
    QScrollBar::paintEvent(AEvent);
  }

private:
  // What the bar shows of its range and position: where the handle stands
  // and whether the view is at either end (the arrows' look).
  struct TLook {
    QRect Handle;
    bool AtStart = false;
    bool AtEnd = false;
    bool operator==(const TLook&) const = default;
  };

  TLook Look() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    return {style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
            value() == minimum(), value() == maximum()};
  }

  void Follow(SliderChange AChange) {
    FLater.stop();
    FSinceShown.restart();
    if (FPainted && *FPainted == Look()) return;
    QScrollBar::sliderChange(AChange);
  }

  QElapsedTimer FSinceShown;
  QTimer FLater;
  std::optional<TLook> FPainted;  // as the bar was last painted
};
}  // namespace

QString BoxText(const QPlainTextEdit* ABox) {
  if (TBoxFrame* frame = FindFrame(ABox)) frame->Commit();
  QString text = ABox->toPlainText();
  text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  return text;
}

void BoxAdd(QPlainTextEdit* ABox, const QString& AEntry) {
  TBoxFrame* frame = FindFrame(ABox);
  if (!frame) frame = new TBoxFrame(ABox);
  frame->Add(AEntry);
}

void BoxSetText(QPlainTextEdit* ABox, const QString& AText) {
  if (TBoxFrame* frame = FindFrame(ABox)) frame->Drop();
  ABox->setPlainText(ToBoxLines(AText));
}

void BoxClear(QPlainTextEdit* ABox) {
  if (TBoxFrame* frame = FindFrame(ABox)) frame->Drop();
  ABox->clear();
}

void BoxFlush(QPlainTextEdit* ABox) {
  if (TBoxFrame* frame = FindFrame(ABox)) frame->Show();
}

void BoxSetScrollBars(QPlainTextEdit* ABox, Qt::ScrollBarPolicy AVertical, Qt::ScrollBarPolicy AHorizontal) {
  // The bar the box came with pages the box by its lines when its groove is
  // clicked; ours must too.
  auto* vertical = new TBoxScrollBar;
  ABox->setVerticalScrollBar(vertical);
  QObject::connect(vertical, SIGNAL(actionTriggered(int)), ABox, SLOT(_q_verticalScrollbarActionTriggered(int)));
  ABox->setVerticalScrollBarPolicy(AVertical);
  ABox->setHorizontalScrollBarPolicy(AHorizontal);
  // The scroll area lays its bars out again whenever a range changes, to
  // show or hide them as needed, and raises both, which repaints both bars
  // and all that lies beneath them, at every entry. Bars that are always or
  // never shown gain nothing from it; a resize still lays them out.
  if (AVertical == Qt::ScrollBarAsNeeded || AHorizontal == Qt::ScrollBarAsNeeded) return;
  for (QScrollBar* bar : {ABox->verticalScrollBar(), ABox->horizontalScrollBar()})
    QObject::disconnect(bar, SIGNAL(rangeChanged(int,int)), ABox, SLOT(_q_showOrHideScrollBars()));
}

QValidator::State TOneLine::validate(QString& VInput, int& VPos) const {
  const qsizetype breakAt = VInput.indexOf(QRegularExpression(QStringLiteral("[\\r\\n\\x{2028}\\x{2029}]")));
  if (breakAt >= 0) {
    // The break and what came in with it after it, up to the caret that
    // stands behind the inserted text; the field's own text after the
    // caret stays.
    const qsizetype end = VPos > breakAt ? VPos : VInput.size();
    VInput.remove(breakAt, end - breakAt);
    VPos = static_cast<int>(breakAt);
  }
  qsizetype length = 0;
  for (qsizetype at = FindControlOrFormat(VInput, 0, &length); at >= 0; at = FindControlOrFormat(VInput, at, &length)) {
    VInput.remove(at, length);
    if (VPos > at) VPos -= static_cast<int>(VPos >= at + length ? length : VPos - at);
  }
  return Acceptable;
}
