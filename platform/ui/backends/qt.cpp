// The Qt 6 Widgets backend (see qt.h). Qt's widgets only show the
// components: the keys of every control go to the components (an event
// filter takes them before the widget sees them), clicks are reported as
// the user's actions, and after each piece of input the widgets are set
// from the components' state again.
#include "platform/ui/backends/qt.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <unordered_map>
#include <vector>

#include "platform/ui/application.h"
#include "platform/ui/comctrls.h"
#include "platform/ui/forms.h"
#include "platform/ui/mask.h"
#include "platform/ui/spin.h"
#include "platform/ui/stdctrls.h"

namespace ui {

namespace {

// While Qt starts, a fatal failure (no display to connect to, for instance)
// would abort the program; it becomes a clear message and status 2 instead.
std::string gStartingProgram;
QtMessageHandler gPreviousHandler = nullptr;

void StartupMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    std::string where;
    for (const char* var : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"})
      if (const char* v = std::getenv(var); v && *v) where += std::string(where.empty() ? " (" : ", ") + var + "=" + v;
    if (!where.empty()) where += ")";
    const std::string text = gStartingProgram + ": the Qt window system cannot start on this display" + where +
                             "; choose --platform tty or --platform headless\n";
    [[maybe_unused]] ssize_t n = ::write(2, text.data(), text.size());
    ::_exit(2);
  }
  if (gPreviousHandler) gPreviousHandler(type, context, message);
}

uint16_t VirtualKey(int qtKey) {
  switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return vk::Return;
    case Qt::Key_Escape: return vk::Escape;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return vk::Tab;
    case Qt::Key_Space: return vk::Space;
    case Qt::Key_Backspace: return vk::Back;
    case Qt::Key_Delete: return vk::Delete;
    case Qt::Key_Insert: return vk::Insert;
    case Qt::Key_Home: return vk::Home;
    case Qt::Key_End: return vk::End;
    case Qt::Key_PageUp: return vk::PageUp;
    case Qt::Key_PageDown: return vk::PageDown;
    case Qt::Key_Left: return vk::Left;
    case Qt::Key_Up: return vk::Up;
    case Qt::Key_Right: return vk::Right;
    case Qt::Key_Down: return vk::Down;
    case Qt::Key_F4: return vk::F4;
    default: return 0;
  }
}

TShiftState Shift(Qt::KeyboardModifiers m, int qtKey) {
  TShiftState s = 0;
  if ((m & Qt::ShiftModifier) || qtKey == Qt::Key_Backtab) s |= ssShift;
  if (m & Qt::ControlModifier) s |= ssCtrl;
  if (m & Qt::AltModifier) s |= ssAlt;
  return s;
}

// The bar: a sunken frame and a fill, continuous or in blocks.
class BarWidget : public QWidget {
 public:
  BarWidget(TProgressBar* bar, QWidget* parent) : QWidget(parent), bar_(bar) {
    setFocusPolicy(Qt::NoFocus);
  }
  int InnerWidth() const { return std::max(0, width() - 2); }
  long long step = -1;  // filled pixels drawn

  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QRect r = rect();
    p.fillRect(r, palette().base());
    p.setPen(palette().color(QPalette::Mid));
    p.drawLine(r.topLeft(), r.topRight());
    p.drawLine(r.topLeft(), r.bottomLeft());
    p.setPen(palette().color(QPalette::Light));
    p.drawLine(r.bottomLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomRight());
    const int filled = static_cast<int>(std::max<long long>(0, step));
    const QRect inner = r.adjusted(1, 1, -1, -1);
    const QBrush brush = palette().highlight();
    if (bar_->Smooth()) {
      p.fillRect(QRect(inner.left(), inner.top(), filled, inner.height()), brush);
    } else {
      const int block = std::max(3, inner.height() * 2 / 3);
      for (int x = 0; x < filled; x += block + 2)
        p.fillRect(QRect(inner.left() + x, inner.top() + 1, std::min(block, filled - x), inner.height() - 2),
                   brush);
    }
  }

 private:
  TProgressBar* bar_;
};

// A note in the platform's own kind of box: its first line as the message,
// the rest (a pass's table) in a fixed-pitch font so that its columns stay
// aligned, selectable to be copied; an OK button. Not a message box: it
// reports no failure. Returns when it is dismissed.
void RunNoteDialog(QWidget* parent, const std::string& caption, const std::string& text) {
  QDialog dialog(parent);
  dialog.setObjectName("ClosingNote");
  dialog.setWindowTitle(QString::fromStdString(caption));
  dialog.setModal(true);
  const size_t nl = text.find('\n');
  const QString head = QString::fromStdString(text.substr(0, nl));
  QString rest = nl == std::string::npos ? QString() : QString::fromStdString(text.substr(nl + 1));
  while (rest.endsWith('\n')) rest.chop(1);
  auto* icon = new QLabel;
  const int side = dialog.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &dialog);
  icon->setPixmap(dialog.style()->standardIcon(QStyle::SP_MessageBoxInformation, nullptr, &dialog).pixmap(side));
  icon->setAlignment(Qt::AlignTop);
  auto* headline = new QLabel(head);
  headline->setObjectName("headline");
  headline->setTextFormat(Qt::PlainText);
  headline->setWordWrap(true);
  headline->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // The table's lines are not wrapped: wider than the screen allows, it
  // scrolls sideways.
  auto* table = new QPlainTextEdit(rest);
  table->setObjectName("details");
  table->setReadOnly(true);
  table->setLineWrapMode(QPlainTextEdit::NoWrap);
  table->setFrameShape(QFrame::NoFrame);
  table->viewport()->setAutoFillBackground(false);
  table->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  const QFontMetrics metrics(table->font());
  int widest = 0;
  const QStringList lines = rest.split('\n');
  for (const QString& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line));
  QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
  const int room = screen ? screen->availableGeometry().width() * 19 / 20 - side - 48 : 640;
  // The text's margins, and a little for the caret's place after the end.
  const int margins = 2 * static_cast<int>(table->document()->documentMargin()) + 8;
  const int width = std::min(widest + margins, std::max(room, 200));
  const int scrollbar = widest + margins > width ? table->horizontalScrollBar()->sizeHint().height() : 0;
  table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);   // every line is in view
  table->setFixedSize(width, static_cast<int>(lines.size()) * metrics.lineSpacing() + margins + scrollbar);
  table->setVisible(!rest.isEmpty());
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
  buttons->button(QDialogButtonBox::Ok)->setIcon(QIcon());   // as the forms' buttons
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  auto* texts = new QVBoxLayout;
  texts->addWidget(headline);
  texts->addWidget(table);
  auto* row = new QHBoxLayout;
  row->addWidget(icon);
  row->addLayout(texts, 1);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addLayout(row);
  layout->addWidget(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  buttons->button(QDialogButtonBox::Ok)->setFocus();
  dialog.exec();
}

class QtBackend;

// A line edit that shows an edit's text, caret and selection; the keys are
// the component's, and a click or drag reports where the caret went.
class EditWidget : public QLineEdit {
 public:
  EditWidget(QtBackend* backend, TCustomEdit* edit, QWidget* parent);

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;

 private:
  void ReportCaret();
  QtBackend* backend_;
  TCustomEdit* edit_;
};

// A spin edit: the field, and the up and down arrow buttons beside it.
class SpinWidget : public QWidget {
 public:
  SpinWidget(QtBackend* backend, TSpinEdit* spin, QWidget* parent);
  EditWidget* edit;
  QToolButton* up;
  QToolButton* down;
  void Layout();
};

// A drop-down list whose opening and closing the component decides.
class ComboWidget : public QComboBox {
 public:
  ComboWidget(QtBackend* backend, TComboBox* combo, QWidget* parent);
  void showPopup() override;
  void hidePopup() override;

 private:
  QtBackend* backend_;
  TComboBox* combo_;
};

// A radio button that a click anywhere in its bounds presses, as the
// class library's does (Qt's takes clicks on its mark and text only).
class RadioWidget : public QRadioButton {
 public:
  using QRadioButton::QRadioButton;

 protected:
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

// Takes the keys of a control's widget for the components.
class KeyForwarder : public QObject {
 public:
  explicit KeyForwarder(QtBackend* backend) : backend_(backend) {}
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QtBackend* backend_;
};

class FormWindow : public QWidget {
 public:
  FormWindow(TForm* form, QtBackend* backend) : QWidget(nullptr), form_(form), backend_(backend) {
    setAttribute(Qt::WA_DeleteOnClose, false);
    setObjectName(QString::fromStdString(form->Name()));
  }
  TForm* form_;
  QtBackend* backend_;
  bool placed = false;
  QElapsedTimer shownAt;
  // The main form's status line, below its client area (null on other forms).
  QStatusBar* status = nullptr;

 protected:
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool focusNextPrevChild(bool next) override;
};

class QtBackend : public Backend {
 public:
  explicit QtBackend(const std::string& programName) {
    if (!QApplication::instance()) {
      argvStore_ = programName.empty() ? std::string("program") : programName;
      argvPtr_[0] = argvStore_.data();
      argvPtr_[1] = nullptr;
      gStartingProgram = argvStore_;
      gPreviousHandler = qInstallMessageHandler(StartupMessageHandler);
      owned_ = std::make_unique<QApplication>(argc_, argvPtr_);
      qInstallMessageHandler(gPreviousHandler);
    }
    const QString platform = QGuiApplication::platformName();
    silent_ = platform == "offscreen" || platform == "minimal";
    focusConnection_ = QObject::connect(qApp, &QApplication::focusChanged,
                                        [this](QWidget*, QWidget* now) { QtFocusChanged(now); });
  }
  ~QtBackend() override { Shutdown(); }

  std::string Name() const override { return "qt"; }
  bool Interactive() const override { return true; }

  void ShowForm(TForm& form, bool modal) override {
    FormWindow* w = WindowOf(form);
    if (!w) w = Build(form);
    SyncTree(form);
    w->setWindowModality(modal ? Qt::ApplicationModal : Qt::NonModal);
    if (!w->placed) {
      Place(form, *w);
      w->placed = true;
    }
    switch (form.WindowState()) {
      case TWindowState::wsMinimized: w->showMinimized(); break;
      case TWindowState::wsMaximized: w->showMaximized(); break;
      case TWindowState::wsNormal: w->show(); break;
    }
    if (!silent_ && form.WindowState() != TWindowState::wsMinimized) {
      w->raise();
      w->activateWindow();
    }
    w->shownAt.start();
    SyncFocus(form);
  }

  void HideForm(TForm& form) override {
    if (FormWindow* w = WindowOf(form)) w->hide();
  }

  void DestroyForm(TForm& form) override {
    FormWindow* w = WindowOf(form);
    if (!w) return;
    Forget(form);
    windows_.erase(std::remove(windows_.begin(), windows_.end(), w), windows_.end());
    delete w;
  }

  void DestroyControl(TControl& control) override {
    QWidget* w = WidgetOf(control);
    if (!w) return;
    Forget(control);
    delete w;
  }

  void Invalidate(TControl& control) override {
    if (syncing_) return;
    if (TForm* form = control.AsForm()) {
      if (WindowOf(*form)) SyncForm(*form);
      return;
    }
    TForm* form = control.ParentForm();
    if (!form || !WindowOf(*form)) return;
    if (!WidgetOf(control)) {
      if (!control.Parent() || !WidgetOf(*control.Parent())) return;
      Create(control, WidgetOf(*control.Parent()));
    }
    Sync(control);
    if (form->ActiveControl() == &control) SyncFocus(*form);
  }

  void ProgressChanged(TProgressBar& bar) override {
    auto* w = static_cast<BarWidget*>(bar.WindowHandle());
    const long long step = bar.FilledUnits(w->InnerWidth());
    if (step == w->step) return;
    w->step = step;
    // At once: the pass that moves the bar never returns to the event loop.
    if (w->isVisible()) w->repaint();
  }

  void MessageBox(const std::string& text, const std::string& caption, MessageKind kind) override {
    if (silent_) return;  // nobody can see or dismiss a box on these platforms
    QWidget* parent = nullptr;
    if (TForm* f = Application->ActiveForm()) parent = WindowOf(*f);
    QMessageBox box(kind == MessageKind::Error ? QMessageBox::Critical : QMessageBox::Information,
                    QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok,
                    parent);
    box.exec();
  }

  bool ReadyForInput(TForm& form) override {
    FormWindow* w = WindowOf(form);
    if (!w || !w->isVisible()) return true;
    if (w->windowHandle() && w->windowHandle()->isExposed()) return true;
    return w->shownAt.isValid() && w->shownAt.elapsed() > 3000;
  }

  bool WaitAndDispatch(int timeoutMs) override {
    if (timeoutMs >= 0) QTimer::singleShot(timeoutMs, qApp, [] {});
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    return true;
  }

  void ProcessPending() override { QCoreApplication::processEvents(QEventLoop::AllEvents); }

  void Shutdown() override {
    if (shutDown_) return;
    shutDown_ = true;
    QObject::disconnect(focusConnection_);
    for (FormWindow* w : windows_) {
      Forget(*w->form_);
      delete w;
    }
    windows_.clear();
    if (owned_) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      owned_.reset();
    }
  }

  void Beep() override { QApplication::beep(); }

  // A pass runs in a handler: the windows keep painting (the bar, the labels
  // that follow it, the status line with the pass's line), while input stays
  // blocked as it always is during a handler. A close of the window waits
  // too.
  void PassProgress(const std::string& line) override {
    if (shutDown_) return;
    inPass_ = true;
    SetStatusLine(line, false);
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  }
  void PassStopping() override { SetStatusLine("Stopping at the next record... (Ctrl-C again ends at once)", true); }
  void PassEnded() override { inPass_ = false; }
  bool inPass_ = false;

  void ShowStatus(const std::string& text) override { SetStatusLine(text, true); }

  void ShowClosingNote(const std::string& caption, const std::string& text) override {
    if (shutDown_) return;
    TForm* main = Application->MainForm();
    RunNoteDialog(main ? WindowOf(*main) : nullptr, caption, text);
  }

  // Input from the windows ---------------------------------------------------

  void Deliver(TForm& form, const std::function<void()>& input) {
    Application->Dispatch(input);
    if (WindowOf(form)) SyncFocus(form);
  }

  // A key as the window system reported it: to the components, and what
  // they did not use as a typed character.
  void DeliverKey(TForm& form, const QKeyEvent& e) {
    const uint16_t key = VirtualKey(e.key());
    const TShiftState shift = Shift(e.modifiers(), e.key());
    const std::string text = e.text().toStdString();
    TForm* f = &form;
    Deliver(form, [f, key, shift, text] {
      const bool used = key != 0 && f->UserKey(key, shift);
      if (!used && !text.empty() && static_cast<unsigned char>(text[0]) >= 0x20 && text[0] != 0x7f)
        f->UserChar(text);
    });
  }

  // After input that Qt's widget may have shown its own way (a click on a
  // radio button toggles it): the widget follows the component again.
  void Resync(TControl& control) {
    if (WidgetOf(control)) Sync(control);
  }

  TControl* ControlOf(QObject* widget) const {
    auto it = widgets_.find(static_cast<QWidget*>(widget));
    return it == widgets_.end() ? nullptr : it->second;
  }
  bool Syncing() const { return syncing_; }

 private:
  static FormWindow* WindowOf(TForm& form) { return static_cast<FormWindow*>(form.WindowHandle()); }
  static QWidget* WidgetOf(TControl& control) { return static_cast<QWidget*>(control.WindowHandle()); }

  double Scale(const TForm& form) const {
    QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInch() : 96.0;
    return dpi / std::max(1, form.PixelsPerInch());
  }
  int Px(int design, double scale) const { return static_cast<int>(std::lround(design * scale)); }

  FormWindow* Build(TForm& form) {
    auto* w = new FormWindow(&form, this);
    windows_.push_back(w);
    form.SetWindowHandle(w);
    widgets_[w] = &form;
    if (&form == Application->MainForm()) {
      // Below the client area, in the platform's own font: the form's
      // controls keep the places and sizes of its design.
      w->status = new QStatusBar(w);
      w->status->setObjectName("StatusLine");
      w->status->setSizeGripEnabled(false);
      w->status->setFont(QApplication::font());
    }
    for (int i = 0; i < form.ControlCount(); ++i) CreateTree(*form.Controls(i), w);
    SyncForm(form);
    return w;
  }

  void CreateTree(TControl& control, QWidget* parent) {
    QWidget* w = Create(control, parent);
    if (TWinControl* container = control.AsWinControl())
      for (int i = 0; i < container->ControlCount(); ++i) CreateTree(*container->Controls(i), w);
  }

  // Makes the widget of one control, by the control's class.
  class WidgetMaker : public ControlVisitor {
   public:
    WidgetMaker(QtBackend& backend, QWidget* parent) : b_(backend), parent_(parent) {}
    QWidget* made = nullptr;

    void Visit(TForm&) override { made = new QWidget(parent_); }  // a form placed inside another
    void Visit(TWinControl&) override { made = new QWidget(parent_); }
    void Visit(TGroupBox&) override { made = new QGroupBox(parent_); }
    void Visit(TLabel&) override { made = Label(); }
    void Visit(const DataLabel&) override { made = Label(); }
    void Visit(TProgressBar& bar) override { made = new BarWidget(&bar, parent_); }
    void Visit(TEdit& edit) override { Edit(edit); }
    void Visit(TMaskEdit& edit) override { Edit(edit); }

    void Visit(TButton& button) override {
      auto* pb = new QPushButton(parent_);
      pb->setAutoDefault(false);
      QtBackend& b = b_;
      TButton* c = &button;
      QObject::connect(pb, &QPushButton::clicked, [&b, c] { b.Deliver(*c->ParentForm(), [c] { c->UserClick(); }); });
      made = pb;
    }

    void Visit(TRadioButton& radio) override {
      auto* r = new RadioWidget(parent_);
      r->setAutoExclusive(false);  // the component keeps its group
      QtBackend& b = b_;
      TRadioButton* c = &radio;
      QObject::connect(r, &QRadioButton::clicked, [&b, c] {
        b.Deliver(*c->ParentForm(), [c] { c->UserClick(); });
        b.Resync(*c);
      });
      r->installEventFilter(&b_.keys_);
      made = r;
    }

    void Visit(TSpinEdit& spin) override {
      auto* sw = new SpinWidget(&b_, &spin, parent_);
      sw->edit->setObjectName(QString::fromStdString(spin.Name()));
      b_.widgets_[sw->edit] = &spin;
      sw->edit->installEventFilter(&b_.keys_);
      made = sw;
    }

    void Visit(TComboBox& combo) override {
      auto* cb = new ComboWidget(&b_, &combo, parent_);
      cb->installEventFilter(&b_.keys_);
      QtBackend& b = b_;
      TComboBox* c = &combo;
      QObject::connect(cb, &QComboBox::activated, [&b, c](int index) {
        b.Deliver(*c->ParentForm(), [c, index] {
          if (index >= 0 && index < c->Items().Count()) c->UserChoose(index);
        });
        b.Resync(*c);
      });
      made = cb;
    }

    void Visit(TListBox& list) override {
      auto* lw = new QListWidget(parent_);
      lw->setSelectionMode(QAbstractItemView::SingleSelection);
      QtBackend& b = b_;
      TListBox* c = &list;
      QObject::connect(lw, &QListWidget::clicked, [&b, c](const QModelIndex& index) {
        const int row = index.row();
        b.Deliver(*c->ParentForm(), [c, row] {
          if (row >= 0 && row < c->Items().Count()) c->UserChoose(row);
        });
        b.Resync(*c);
      });
      lw->installEventFilter(&b_.keys_);
      made = lw;
    }

   private:
    QLabel* Label() {
      auto* l = new QLabel(parent_);
      // A caption or a field's value is text, never markup.
      l->setTextFormat(Qt::PlainText);
      return l;
    }
    void Edit(TCustomEdit& edit) {
      made = new EditWidget(&b_, &edit, parent_);
      made->installEventFilter(&b_.keys_);
    }
    QtBackend& b_;
    QWidget* parent_;
  };

  QWidget* Create(TControl& control, QWidget* parent) {
    WidgetMaker maker(*this, parent);
    control.Accept(maker);
    QWidget* w = maker.made;
    w->setObjectName(QString::fromStdString(control.Name()));
    control.SetWindowHandle(w);
    widgets_[w] = &control;
    return w;
  }
  void Forget(TControl& control) {
    ForEachControl(control, [this](TControl& c) {
      // A control may have more than one widget (a spin edit's field).
      for (auto it = widgets_.begin(); it != widgets_.end();)
        it = it->second == &c ? widgets_.erase(it) : std::next(it);
      c.SetWindowHandle(nullptr);
    });
  }

  QFont FontFor(const TControl& control, double scale) const {
    QFont f = QApplication::font();
    const TFont& tf = control.Font();
    if (!tf.Name.empty() && tf.Name != "MS Sans Serif") {
      f.setFamily(QString::fromStdString(tf.Name));
    } else {
      // The designs were laid out for a narrow sans serif: one of the same
      // widths where there is one, so that captions fit their places.
      f.setFamilies({"Liberation Sans", "Arial", "Nimbus Sans", "Helvetica", QApplication::font().family()});
    }
    f.setPixelSize(std::max(1, Px(std::abs(tf.Height), scale)));
    f.setBold(tf.Bold);
    f.setItalic(tf.Italic);
    f.setUnderline(tf.Underline);
    f.setStrikeOut(tf.StrikeOut);
    return f;
  }

  void SyncForm(TForm& form) {
    FormWindow* w = WindowOf(form);
    const double s = Scale(form);
    w->setWindowTitle(QString::fromStdString(form.PlainCaption()));
    const int width = Px(form.ClientWidth(), s), height = Px(form.ClientHeight(), s);
    const int strip = w->status ? w->status->sizeHint().height() : 0;
    if (w->status) w->status->setGeometry(0, height, width, strip);
    w->resize(width, height + strip);
    w->setFont(FontFor(form, s));
    w->setEnabled(form.Enabled());
  }

  void Place(TForm& form, FormWindow& w) {
    const double s = Scale(form);
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    switch (form.Position()) {
      case TPosition::poDesigned:
      case TPosition::poDefaultSizeOnly:
        w.move(Px(form.Left(), s), Px(form.Top(), s));
        break;
      case TPosition::poScreenCenter:
      case TPosition::poDesktopCenter:
        w.move(area.center() - QPoint(w.width() / 2, w.height() / 2));
        break;
      case TPosition::poMainFormCenter:
      case TPosition::poOwnerFormCenter: {
        TForm* main = Application->MainForm();
        QWidget* over = main && main != &form ? WindowOf(*main) : nullptr;
        const QPoint c = over ? over->geometry().center() : area.center();
        w.move(c - QPoint(w.width() / 2, w.height() / 2));
        break;
      }
      case TPosition::poDefault:
      case TPosition::poDefaultPosOnly:
        break;
    }
  }

  void SyncTree(TControl& control) {
    ForEachControl(control, [this](TControl& c) { Sync(c); });
  }

  // Sets a control's widget from the component's state, by the control's
  // class; geometry, enabling and font are Sync's, for every class alike.
  class WidgetSync : public ControlVisitor {
   public:
    WidgetSync(QtBackend& backend, QWidget* widget) : b_(backend), w_(widget) {}

    void Visit(TForm& form) override { b_.SyncForm(form); }  // Sync does this before visiting
    void Visit(TWinControl& control) override { TabFocus(control); }

    void Visit(TGroupBox& box) override {
      static_cast<QGroupBox*>(w_)->setTitle(QString::fromStdString(box.PlainCaption()));
      TabFocus(box);
    }

    void Visit(TLabel& label) override { Label(label, label.PlainCaption()); }
    // A field's value, as it is: no accelerator marks in it.
    void Visit(const DataLabel& text) override { Label(text.label, text.value); }

    void Visit(TButton& button) override {
      auto* pb = static_cast<QPushButton*>(w_);
      pb->setText(QString::fromStdString(button.Caption()));
      pb->setDefault(button.Default());
      // A click does not move Qt's focus: the click is the component's,
      // which moves the focus (or refuses, when the control that has it
      // will not let it go) and Qt's follows.
      pb->setFocusPolicy(button.TabStop() ? Qt::TabFocus : Qt::NoFocus);
    }

    void Visit(TProgressBar& bar) override {
      auto* bw = static_cast<BarWidget*>(w_);
      bw->step = bar.FilledUnits(bw->InnerWidth());
      bw->update();
      bw->setFocusPolicy(Qt::NoFocus);
    }

    void Visit(TRadioButton& radio) override {
      auto* r = static_cast<QRadioButton*>(w_);
      r->setText(QString::fromStdString(radio.Caption()));
      r->setChecked(radio.Checked());
      TabFocus(radio);
    }

    void Visit(TSpinEdit& spin) override {
      auto* sw = static_cast<SpinWidget*>(w_);
      sw->Layout();
      b_.SyncEdit(spin, *sw->edit);
      sw->edit->setFocusPolicy(spin.TabStop() ? Qt::TabFocus : Qt::NoFocus);
      sw->up->setEnabled(spin.EnabledInTree());
      sw->down->setEnabled(spin.EnabledInTree());
    }

    void Visit(TEdit& edit) override { Edit(edit); }
    void Visit(TMaskEdit& edit) override { Edit(edit); }

    void Visit(TComboBox& combo) override {
      auto* cb = static_cast<ComboWidget*>(w_);
      QStringList items;
      for (const std::string& item : combo.Items()) items << QString::fromStdString(item);
      bool same = cb->count() == items.size();
      for (int i = 0; same && i < cb->count(); ++i) same = cb->itemText(i) == items[i];
      QSignalBlocker quiet(cb);
      if (!same) {
        cb->clear();
        cb->addItems(items);
      }
      cb->setCurrentIndex(combo.ItemIndex());
      cb->setMaxVisibleItems(combo.DropDownCount());
      const bool open = cb->view()->isVisible();
      if (combo.DroppedDown() && !open && cb->isVisible()) cb->showPopup();
      else if (!combo.DroppedDown() && open) cb->hidePopup();
      if (combo.DroppedDown() && combo.Highlighted() >= 0)
        cb->view()->setCurrentIndex(cb->model()->index(combo.Highlighted(), 0));
      TabFocus(combo);
    }

    void Visit(TListBox& list) override {
      auto* lw = static_cast<QListWidget*>(w_);
      QStringList items;
      for (const std::string& item : list.Items()) items << QString::fromStdString(item);
      bool same = lw->count() == items.size();
      for (int i = 0; same && i < lw->count(); ++i) same = lw->item(i)->text() == items[i];
      QSignalBlocker quiet(lw);
      if (!same) {
        lw->clear();
        lw->addItems(items);
      }
      if (list.ItemIndex() >= 0) lw->setCurrentRow(list.ItemIndex());
      else lw->clearSelection();
      TabFocus(list);
    }

   private:
    void Label(TLabel& label, const std::string& text) {
      auto* l = static_cast<QLabel*>(w_);
      l->setText(QString::fromStdString(text));
      l->setWordWrap(label.WordWrap());
      l->setAlignment((label.Alignment() == TAlignment::taCenter         ? Qt::AlignHCenter
                       : label.Alignment() == TAlignment::taRightJustify ? Qt::AlignRight
                                                                         : Qt::AlignLeft) |
                      Qt::AlignTop);
      if (label.AutoSize()) l->adjustSize();
    }
    void Edit(TCustomEdit& edit) {
      b_.SyncEdit(edit, *static_cast<EditWidget*>(w_));
      TabFocus(edit);
    }
    // Tab reaches the widget when it reaches the control.
    void TabFocus(TWinControl& control) { w_->setFocusPolicy(control.TabStop() ? Qt::TabFocus : Qt::NoFocus); }
    QtBackend& b_;
    QWidget* w_;
  };

  void Sync(TControl& control) {
    // A form is its window: its title, its size, not a place in a parent.
    if (TForm* f = control.AsForm()) {
      if (WindowOf(*f)) SyncForm(*f);
      return;
    }
    QWidget* w = WidgetOf(control);
    TForm* form = control.ParentForm();
    if (!w || !form) return;
    syncing_ = true;
    const double s = Scale(*form);
    w->setGeometry(Px(control.Left(), s), Px(control.Top(), s), Px(control.Width(), s),
                   Px(control.Height(), s));
    w->setEnabled(control.Enabled());
    if (!control.ParentFont()) w->setFont(FontFor(control, s));
    WidgetSync sync(*this, w);
    control.Accept(sync);
    w->setVisible(control.Visible());
    syncing_ = false;
  }
  void SyncEdit(TCustomEdit& edit, EditWidget& le) {
    const QString text = QString::fromStdString(edit.EditText());
    if (le.text() != text) le.setText(text);
    le.setReadOnly(edit.ReadOnly());
    if (!edit.Focused()) return;
    const int caret = edit.Caret();
    const int anchor = caret == edit.SelStart() ? edit.SelStart() + edit.SelLength() : edit.SelStart();
    if (anchor != caret) le.setSelection(anchor, caret - anchor);
    else le.setCursorPosition(caret);
  }

  void SyncFocus(TForm& form) {
    TWinControl* active = form.ActiveControl();
    QWidget* w = active ? WidgetOf(*active) : nullptr;
    if (w && !w->hasFocus() && w->isVisible()) {
      syncing_ = true;
      w->setFocus(Qt::OtherFocusReason);
      syncing_ = false;
    }
  }

  // Qt moved its focus (a click on a widget): the components decide.
  void QtFocusChanged(QWidget* now) {
    if (syncing_ || !now) return;
    auto it = widgets_.find(now);
    if (it == widgets_.end()) return;
    TWinControl* control = it->second->AsWinControl();
    if (!control || control->AsForm()) return;
    TForm* form = control->ParentForm();
    if (!form || form->ActiveControl() == control) return;
    Application->Dispatch([form, control] { form->SetActiveControl(control); });
    SyncFocus(*form);
  }

  // The main form's status line says `text`, repainted `now` (a pass's
  // line is painted by the events that PassProgress lets through).
  void SetStatusLine(const std::string& text, bool now) {
    if (shutDown_) return;
    TForm* main = Application->MainForm();
    FormWindow* w = main ? WindowOf(*main) : nullptr;
    if (!w || !w->status) return;
    const QString message = QString::fromStdString(text);
    if (w->status->currentMessage() == message) return;
    w->status->showMessage(message);
    if (now && w->status->isVisible()) w->status->repaint();
  }

  int argc_ = 1;
  std::string argvStore_;
  char* argvPtr_[2] = {nullptr, nullptr};
  std::unique_ptr<QApplication> owned_;
  std::vector<FormWindow*> windows_;
  std::unordered_map<QWidget*, TControl*> widgets_;
  QMetaObject::Connection focusConnection_;
  KeyForwarder keys_{this};
  bool silent_ = false;
  bool syncing_ = false;
  bool shutDown_ = false;
};

void FormWindow::closeEvent(QCloseEvent* e) {
  // The components decide whether and how the form closes; not while a
  // pass runs.
  e->ignore();
  if (backend_->inPass_) return;
  TForm* form = form_;
  backend_->Deliver(*form, [form] { form->CloseRequest(); });
}

void FormWindow::keyPressEvent(QKeyEvent* e) { backend_->DeliverKey(*form_, *e); }

bool KeyForwarder::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  TControl* control = backend_->ControlOf(watched);
  TForm* form = control ? control->ParentForm() : nullptr;
  if (!form) return false;
  backend_->DeliverKey(*form, *static_cast<QKeyEvent*>(event));
  return true;
}

EditWidget::EditWidget(QtBackend* backend, TCustomEdit* edit, QWidget* parent)
    : QLineEdit(parent), backend_(backend), edit_(edit) {
  // Every change of the text comes from the component: no input method,
  // context menu, drag or drop goes round it.
  setAttribute(Qt::WA_InputMethodEnabled, false);
  setContextMenuPolicy(Qt::NoContextMenu);
  setDragEnabled(false);
  setAcceptDrops(false);
}

void EditWidget::ReportCaret() {
  if (!edit_->Focused() || backend_->Syncing()) return;
  const int caret = cursorPosition();
  const int start = hasSelectedText() ? selectionStart() : caret;
  const int length = hasSelectedText() ? static_cast<int>(selectedText().size()) : 0;
  TCustomEdit* edit = edit_;
  Application->Dispatch([edit, start, length] {
    edit->SetSelStart(start);
    edit->SetSelLength(length);
  });
}

void EditWidget::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;  // no pasting with the middle button
  // The user's click: the focus comes to the field unless the control that
  // has it refuses to let it go; then the click goes nowhere.
  TCustomEdit* edit = edit_;
  if (!edit->Focused()) backend_->Deliver(*edit->ParentForm(), [edit] { edit->UserClick(); });
  if (!edit->Focused()) return;
  QLineEdit::mousePressEvent(e);
  ReportCaret();
}

void EditWidget::mouseMoveEvent(QMouseEvent* e) {
  QLineEdit::mouseMoveEvent(e);
  ReportCaret();
}

void EditWidget::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  QLineEdit::mouseReleaseEvent(e);
  ReportCaret();
}

void EditWidget::mouseDoubleClickEvent(QMouseEvent* e) {
  QLineEdit::mouseDoubleClickEvent(e);
  ReportCaret();
}

SpinWidget::SpinWidget(QtBackend* backend, TSpinEdit* spin, QWidget* parent)
    : QWidget(parent), edit(new EditWidget(backend, spin, this)), up(new QToolButton(this)),
      down(new QToolButton(this)) {
  setFocusProxy(edit);
  for (QToolButton* b : {up, down}) {
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoRepeat(true);
  }
  up->setArrowType(Qt::UpArrow);
  down->setArrowType(Qt::DownArrow);
  QObject::connect(up, &QToolButton::clicked, [backend, spin] {
    backend->Deliver(*spin->ParentForm(), [spin] { spin->UserClickUp(); });
  });
  QObject::connect(down, &QToolButton::clicked, [backend, spin] {
    backend->Deliver(*spin->ParentForm(), [spin] { spin->UserClickDown(); });
  });
}

void SpinWidget::Layout() {
  const int h = height();
  const int arrows = std::max(12, h * 3 / 5);
  edit->setGeometry(0, 0, std::max(0, width() - arrows), h);
  up->setGeometry(width() - arrows, 0, arrows, h / 2);
  down->setGeometry(width() - arrows, h / 2, arrows, h - h / 2);
}

ComboWidget::ComboWidget(QtBackend* backend, TComboBox* combo, QWidget* parent)
    : QComboBox(parent), backend_(backend), combo_(combo) {}

void ComboWidget::showPopup() {
  if (backend_->Syncing()) {
    QComboBox::showPopup();
    return;
  }
  // A click on the field: the component takes the focus (its exit check
  // may refuse) and opens its list, which Sync then shows.
  TComboBox* combo = combo_;
  backend_->Deliver(*combo->ParentForm(), [combo] {
    combo->SetDroppedDown(false);
    combo->UserClick();
  });
}

void ComboWidget::hidePopup() {
  QComboBox::hidePopup();
  if (backend_->Syncing()) return;
  TComboBox* combo = combo_;
  Application->Dispatch([combo] { combo->SetDroppedDown(false); });
}

bool FormWindow::focusNextPrevChild(bool next) {
  TForm* form = form_;
  backend_->Deliver(*form, [form, next] { form->SelectNext(form->ActiveControl(), next); });
  return true;
}

}  // namespace

std::unique_ptr<Backend> MakeQtBackend(const std::string& programName) {
  return std::make_unique<QtBackend>(programName);
}

}  // namespace ui
