/*
 * Drives the real QtLauncherView through a Launcher and checks what a user and assistive
 * technology get. The checks cover title and size, label fonts and colours, wrapping at several
 * widths, accessible names and label relations, tab order, the busy state, focus, Return handling,
 * closing and a grabbed screenshot. QtViewTest::start hands the new view to the Launcher and keeps
 * a raw pointer for inspection. The default SmokeCore serves two entries, Corvane and Duskmoor.
 * Each test pumps until the launcher is idle, so the catalog load begun at construction ends
 * before the test reads settled state or tears down. w() reads the widgets the view exposes.
 */
#include "unified_launcher/qt/qt_view.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFontInfo>
#include <QImage>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kestrun_unified/common/config.h"
#include "tests/unified_launcher/test_core.h"
#include "unified_launcher/diagnostics.h"
#include "unified_launcher/launcher.h"
#include "unified_launcher/look.h"
#include "unified_launcher/smoke_core.h"

namespace unified_launcher {
namespace {

// Turns a colour string from COLORS into a QColor, so it compares with palette colours and grabbed
// pixels.
QColor colour(std::string_view hex) {
  return QColor(QString::fromUtf8(hex.data(), hex.size()));
}

// This is the name assistive technology reads, not accessibleName(), which is empty unless set. It
// is empty when Qt gives no accessible interface for the widget.
QString accessible_name(QWidget* widget) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
  return accessible != nullptr ? accessible->text(QAccessible::Name) : QString();
}

class QtViewTest : public ::testing::Test {
 protected:
  // The Launcher takes ownership of the view, and view stays a non-owning pointer into it. With
  // hidden true the window is built but not shown.
  void start(bool hidden = true) {
    auto owned = std::make_unique<QtLauncherView>();
    view = owned.get();
    launcher = std::make_shared<Launcher>(core, std::move(owned), "", hidden);
  }
  // _pump_until is the helper the smoke check uses; it runs the launcher's events until the
  // condition holds and throws if it never does in time.
  void pump_until_idle() {
    _pump_until(*launcher, [this] { return !launcher->busy(); });
  }
  const QtLauncherWidgets& w() const { return view->widgets(); }

  std::shared_ptr<SmokeCore> core = std::make_shared<SmokeCore>();
  std::shared_ptr<Launcher> launcher;
  QtLauncherView* view = nullptr;
};

// Built hidden, the window keeps its sizes and stays invisible even after the catalog load has
// finished.
TEST_F(QtViewTest, TheWindowHasItsTitleSizesAndColumn) {
  start();
  QMainWindow* window = view->window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Kestrun Launcher 1.7.0"));
  EXPECT_EQ(window->size(), QSize(540, 650));
  EXPECT_EQ(window->minimumSize(), QSize(500, 620));
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->palette().color(QPalette::Window), colour(COLORS.bg));
  pump_until_idle();
  EXPECT_FALSE(window->isVisible());
}

// Each label is plain text, so Qt renders no markup from the text. The font asks for Segoe UI,
// while QFontInfo reports Open Sans as the font actually matched on this machine.
TEST_F(QtViewTest, LabelsUseTheirFontsColoursAndTexts) {
  start();
  struct Row {
    const char* name;
    QLabel* label;
    QString text;
    int points;
    bool bold;
    std::string_view colour;
  };
  const Row rows[] = {
      {"title", w().title, "KESTRUN", 26, true, COLORS.gold},
      {"tagline", w().tagline, "Uma conta. Seus bots e servidores.", 11, false, COLORS.text},
      {"section", w().server_label, "SERVIDOR", 9, true, COLORS.gold},
      {"description", w().description, "Carregando servidores disponíveis...", 10, false,
       COLORS.muted},
      {"e-mail label", w().email_label, "E-mail", 10, false, COLORS.text},
      {"password label", w().password_label, "Senha", 10, false, COLORS.text},
      {"session line", w().session_label, "Entre com sua conta Kestrun.", 9, false, COLORS.muted},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(row.label, nullptr);
    EXPECT_EQ(row.label->text(), row.text);
    EXPECT_EQ(row.label->textFormat(), Qt::PlainText);
    EXPECT_EQ(row.label->font().family(), QStringLiteral("Segoe UI"));
    EXPECT_EQ(QFontInfo(row.label->font()).family(), QStringLiteral("Open Sans"));
    EXPECT_EQ(row.label->font().pointSize(), row.points);
    EXPECT_EQ(row.label->font().bold(), row.bold);
    EXPECT_EQ(row.label->palette().color(QPalette::WindowText), colour(row.colour));
  }
  // The three lines whose text changes all wrap and are capped at WRAP_WIDTH.
  for (QLabel* wrapped : {w().description, w().status, w().session_label}) {
    EXPECT_TRUE(wrapped->wordWrap());
    EXPECT_EQ(wrapped->maximumWidth(), WRAP_WIDTH);
  }
  EXPECT_EQ(w().open_button->font().pointSize(), 11);
  EXPECT_TRUE(w().open_button->font().bold());
  EXPECT_EQ(w().selector->font().pointSize(), 11);
  EXPECT_EQ(w().email->font().pointSize(), 11);
  EXPECT_EQ(w().password->font().pointSize(), 11);
  pump_until_idle();
}

TEST_F(QtViewTest, TheWrappedLinesSitAtTheLeftEdgeAtEveryWidth) {
  start(/*hidden=*/false);  // shown on the offscreen platform, so that resizing lays it out
  pump_until_idle();
  const std::string long_text(
      "Uma linha longa o bastante para quebrar em várias linhas dentro da coluna, qualquer que "
      "seja a largura da janela, e que continua por mais algumas palavras até o fim.");
  view->set_description(long_text);
  view->set_status(long_text, Tone::red);
  view->set_session("Curta.", Tone::muted);
  QMainWindow* window = view->window();
  // Widths below, at and above the initial 540. The column is the window width less COLUMN_PAD_X
  // on each side.
  for (const int width : {500, 540, 560, 800, 1400}) {
    SCOPED_TRACE(width);
    window->resize(width, 650);
    // Resize and layout events are queued, so they and the view's idle work must run before
    // geometry is read.
    QCoreApplication::processEvents();
    view->process_idle_work();
    const int column_width = width - 2 * COLUMN_PAD_X;
    for (QLabel* line : {w().description, w().status, w().session_label}) {
      SCOPED_TRACE(line->text().toStdString());
      EXPECT_EQ(line->geometry().left(), COLUMN_PAD_X);
      // Lines wrap at WRAP_WIDTH, or at the column's edge when that is nearer.
      EXPECT_EQ(line->width(), std::min(WRAP_WIDTH, column_width));
      // Tall enough for every wrapped line of its text at that width.
      EXPECT_GE(line->height(), line->heightForWidth(line->width()));
      EXPECT_TRUE(line->alignment() & Qt::AlignLeft);
    }
    // The long description wraps to several lines while "Curta." takes one, so the description
    // must be more than twice as tall.
    EXPECT_GT(w().description->height(), 2 * w().session_label->height());
  }
}

TEST_F(QtViewTest, AnAmpersandInAServerNameIsShownAndMakesNoShortcut) {
  // A TestCore with a custom fetch hook supplies one name with a single ampersand and one with a
  // double.
  auto named = std::make_shared<testing::TestCore>();
  named->on_fetch = [] {
    return std::vector<Product>{testing::test_product("pd", "P&D Norte"),
                                testing::test_product("rr", "R&&R")};
  };
  auto owned = std::make_unique<QtLauncherView>();
  view = owned.get();
  launcher = std::make_shared<Launcher>(named, std::move(owned), "", true);
  pump_until_idle();

  struct Row {
    int index;
    const char* caption;
  };
  // Qt treats "&" in a button text as a mnemonic marker. So the accessible name must show the
  // caption literally, and QKeySequence::mnemonic must find no shortcut. The drop-down lists the
  // names unchanged.
  for (const Row& row : {Row{0, "ABRIR P&D NORTE"}, Row{1, "ABRIR R&&R"}}) {
    SCOPED_TRACE(row.caption);
    w().selector->setCurrentIndex(row.index);
    // setCurrentIndex alone does not emit activated, the user-choice signal, so the test emits it
    // by hand.
    emit w().selector->activated(row.index);
    // What assistive technology reads is what the button shows.
    EXPECT_EQ(accessible_name(w().open_button), QString::fromUtf8(row.caption));
    EXPECT_TRUE(QKeySequence::mnemonic(w().open_button->text()).isEmpty());
    EXPECT_EQ(w().selector->currentText(),
              QString::fromUtf8(row.index == 0 ? "P&D Norte" : "R&&R"));
  }
  // The busy caption and the plain ones are unchanged.
  launcher->reload_catalog();
  // reload_catalog starts its load at once, so the busy caption shows before any pumping.
  EXPECT_EQ(accessible_name(w().open_button), QStringLiteral("AGUARDE..."));
  pump_until_idle();
}

TEST_F(QtViewTest, ThePasswordFieldShowsBlackCircles) {
  start();
  EXPECT_EQ(w().password->echoMode(), QLineEdit::Password);
  w().password->setText(QStringLiteral("abc"));
  // Echo mode Password shows one black circle per typed character: three for "abc".
  EXPECT_EQ(w().password->displayText(), QString::fromUtf8("●●●"));
  pump_until_idle();
}

TEST_F(QtViewTest, EveryControlIsNamedAndTheTabOrderFollowsTheColumn) {
  start();
  // The catalog load must end first, because the open button's name and the lines' texts depend on
  // it.
  pump_until_idle();
  // Qt on Linux names a drop-down by its value and links its label as a relation; the
  // name that UI automation reads from the widget is still its label's.
  EXPECT_EQ(w().selector->accessibleName(), QStringLiteral("SERVIDOR"));
  EXPECT_EQ(accessible_name(w().email), QStringLiteral("E-mail"));
  EXPECT_EQ(accessible_name(w().password), QStringLiteral("Senha"));
  EXPECT_EQ(accessible_name(w().refresh_button), QStringLiteral("Atualizar lista"));
  EXPECT_EQ(accessible_name(w().remember_check),
            QStringLiteral("Manter conectado neste computador"));
  EXPECT_EQ(accessible_name(w().open_button), QStringLiteral("ABRIR CORVANE"));
  EXPECT_EQ(accessible_name(w().clear_button), QStringLiteral("TROCAR CONTA"));
  EXPECT_EQ(accessible_name(w().account_button), QString::fromUtf8(ACCOUNT_TEXT.data()));
  EXPECT_FALSE(accessible_name(w().progress).isEmpty());
  // Each field is labelled by its label, as assistive technology sees it.
  const std::pair<QWidget*, QLabel*> labelled[] = {{w().selector, w().server_label},
                                                   {w().email, w().email_label},
                                                   {w().password, w().password_label}};
  // Each field is its label's buddy, and its accessible interface lists that label among its Label
  // relations.
  for (const auto& [field, label] : labelled) {
    SCOPED_TRACE(label->text().toStdString());
    EXPECT_EQ(label->buddy(), field);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(field);
    ASSERT_NE(accessible, nullptr);
    bool found = false;
    // relations() yields pairs of interface and relation; one pair whose object is the label is
    // enough.
    for (const auto& [other, relation] : accessible->relations(QAccessible::Label)) {
      found = found || other->object() == label;
    }
    EXPECT_TRUE(found);
  }

  // The three lines carry no fixed name: their name is what they show now.
  for (QLabel* line : {w().description, w().status, w().session_label}) {
    EXPECT_TRUE(line->accessibleName().isEmpty());
    EXPECT_EQ(accessible_name(line), line->text());
  }
  EXPECT_EQ(accessible_name(w().description), QStringLiteral("Servidor de teste"));
  EXPECT_EQ(accessible_name(w().status),
            QStringLiteral("Selecione o servidor e entre com sua conta."));

  // Expected tab order down the column; widgets with Qt::NoFocus between two entries, such as
  // labels, are skipped when following nextInFocusChain.
  const std::vector<QWidget*> order = {w().selector,     w().refresh_button, w().email,
                                       w().password,     w().remember_check, w().open_button,
                                       w().clear_button, w().account_button};
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    SCOPED_TRACE(i);
    QWidget* next = order[i]->nextInFocusChain();
    while (next != nullptr && next->focusPolicy() == Qt::NoFocus) {
      next = next->nextInFocusChain();
    }
    EXPECT_EQ(next, order[i + 1]);
  }
}

TEST_F(QtViewTest, AStatusChangeIsAnnouncedToAssistiveTechnology) {
  start();
  pump_until_idle();
  std::vector<std::pair<QObject*, QAccessible::Event>> events;
  // The announcer is replaced by a recorder, so the test captures the events that would reach
  // assistive technology: one NameChanged on the status label per set_status call.
  view->set_announcer(
      [&events](QAccessibleEvent& event) { events.emplace_back(event.object(), event.type()); });
  view->set_status("Falha de teste.", Tone::red);
  view->set_status("Falha de teste.", Tone::red);  // a repeated text is announced again
  view->set_session("Sessão", Tone::green);        // only the status line is announced
  const std::vector<std::pair<QObject*, QAccessible::Event>> expected(
      2, {w().status, QAccessible::NameChanged});
  EXPECT_EQ(events, expected);
  EXPECT_EQ(w().status->palette().color(QPalette::WindowText), colour(COLORS.red));
  EXPECT_EQ(accessible_name(w().status), QStringLiteral("Falha de teste."));
}

TEST_F(QtViewTest, TheBusyStateFollowsTheOperations) {
  start();
  // Right after construction the catalog load is running: fields are disabled, the caption is
  // busy, the bar is indeterminate and the status is gold. The account button stays usable during
  // the load.
  EXPECT_TRUE(launcher->busy());
  EXPECT_FALSE(w().selector->isEnabled());
  EXPECT_FALSE(w().email->isEnabled());
  EXPECT_EQ(w().open_button->text(), QStringLiteral("AGUARDE..."));
  EXPECT_EQ(w().progress->maximum(), 0);  // indeterminate, animated
  EXPECT_EQ(w().status->palette().color(QPalette::WindowText), colour(COLORS.gold));
  EXPECT_TRUE(w().account_button->isEnabled());
  pump_until_idle();
  EXPECT_TRUE(w().selector->isEnabled());
  EXPECT_EQ(w().selector->count(), 2);
  EXPECT_EQ(w().selector->currentText(), QStringLiteral("Corvane"));
  EXPECT_EQ(w().open_button->text(), QStringLiteral("ABRIR CORVANE"));
  // Once idle, the bar returns to a 0–100 range at 0, and the first entry, Corvane, is selected
  // and named on the button.
  EXPECT_EQ(w().progress->maximum(), 100);
  EXPECT_EQ(w().progress->value(), 0);
  EXPECT_EQ(w().status->palette().color(QPalette::WindowText), colour(COLORS.muted));

  w().email->setText(QStringLiteral("teste@kestrun.invalid"));
  w().password->setText(QStringLiteral("pw"));
  // Signing in through the button leads to one recorded launch and a cleared password field. The
  // session line turns green and shows the e-mail.
  w().open_button->click();
  EXPECT_TRUE(launcher->busy());
  pump_until_idle();
  EXPECT_EQ(core->launches.size(), 1u);
  EXPECT_EQ(w().password->text(), QString());
  EXPECT_EQ(w().session_label->text(),
            QString::fromUtf8("Sessão conectada · teste@kestrun.invalid"));
  EXPECT_EQ(w().session_label->palette().color(QPalette::WindowText), colour(COLORS.green));
  EXPECT_EQ(w().progress->value(), 0);
}

// Sends a key press and its release synchronously, as a typed Return would arrive at the widget.
void press_return(QWidget* widget) {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &press);
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &release);
}

TEST_F(QtViewTest, ReturnOpensFromThePasswordFieldOnly) {
  start();
  pump_until_idle();
  w().email->setText(QStringLiteral("teste@kestrun.invalid"));
  w().password->setText(QStringLiteral("pw"));
  // Return in the e-mail field starts nothing; only Return in the password field starts the
  // sign-in, which SmokeCore records once.
  press_return(w().email);
  EXPECT_FALSE(launcher->busy());
  press_return(w().password);
  EXPECT_TRUE(launcher->busy());
  pump_until_idle();
  EXPECT_EQ(core->auth_calls.size(), 1u);
}

TEST_F(QtViewTest, TheIdleWindowFocusesTheFieldToTypeInNext) {
  start();
  pump_until_idle();
  // With nothing typed, the idle window puts the focus in the e-mail field; once an e-mail is
  // typed, the next idle state moves it to the password field.
  EXPECT_EQ(w().window->focusWidget(), w().email);
  // With the e-mail typed, the next idle state (after a refresh of the list, whose button
  // had the focus) puts the focus in the password field.
  w().email->setText(QStringLiteral("teste@kestrun.invalid"));
  w().refresh_button->setFocus(Qt::OtherFocusReason);
  w().refresh_button->click();
  EXPECT_TRUE(launcher->busy());
  EXPECT_NE(w().window->focusWidget(), w().refresh_button);  // disabled while busy
  pump_until_idle();
  EXPECT_EQ(w().window->focusWidget(), w().password);
}

TEST_F(QtViewTest, ChoosingAnEntryFollowsTheSelection) {
  start();
  pump_until_idle();
  // Choosing the second entry updates both the button caption and the launcher's selected product.
  w().selector->setCurrentIndex(1);
  emit w().selector->activated(1);
  EXPECT_EQ(w().open_button->text(), QStringLiteral("ABRIR DUSKMOOR"));
  EXPECT_EQ(launcher->selected_product()->id(), "duskmoor");
}

TEST_F(QtViewTest, TheCloseButtonClosesAndDestroysTheWindow) {
  start(/*hidden=*/false);
  pump_until_idle();
  // QPointer turns null when Qt deletes the window, which bounds the pumping loop below to at most
  // ten rounds.
  QPointer<QMainWindow> window = view->window();
  ASSERT_TRUE(window->isVisible());
  window->close();
  EXPECT_FALSE(launcher->closed());  // the close runs after the close event
  for (int i = 0; i < 10 && window; ++i) {
    QCoreApplication::processEvents();
  }
  // After the deferred close, the launcher is closed and recorded last in CLOSED_WINDOWS. The
  // window is deleted, and the view answers with an empty text and -1.
  EXPECT_TRUE(launcher->closed());
  EXPECT_TRUE(window.isNull());
  EXPECT_FALSE(view->exists());
  EXPECT_EQ(CLOSED_WINDOWS.back(), launcher);
  // A destroyed view ignores what it is asked.
  view->set_status("depois", Tone::red);
  EXPECT_EQ(view->field_text(Field::email), "");
  EXPECT_EQ(view->selected_entry(), -1);
}

TEST_F(QtViewTest, TheColumnFitsTheInitialHeight) {
  start();
  pump_until_idle();
  view->process_idle_work();
  // natural_height is the column's laid-out height after idle work. It is recorded as a test
  // property and must fit within the 650-pixel initial height.
  const int height = view->natural_height();
  RecordProperty("natural_height", height);
  EXPECT_LE(height, 650);
  EXPECT_GT(height, 400);  // every widget of the column counts
}

// Application-wide event filter that counts Show events of top-level windows; it returns false, so
// every event still reaches its target.
class ShowCounter : public QObject {
 public:
  int shown = 0;

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Show && object->isWidgetType() &&
        static_cast<QWidget*>(object)->isWindow()) {
      ++shown;
    }
    return false;
  }
};

// smoke_check builds the real Qt view through the factory. The filter proves that no window was
// ever shown, and the QPointer proves that the window was deleted before the call returned.
TEST(QtSmokeCheckTest, RunsAgainstTheRealHiddenWindowWithoutShowingIt) {
  ShowCounter counter;
  qApp->installEventFilter(&counter);
  QPointer<QMainWindow> window;
  const kestrun_unified::json::Object report = smoke_check([&window] {
    auto view = std::make_unique<QtLauncherView>();
    window = view->window();
    return view;
  });
  qApp->removeEventFilter(&counter);
  EXPECT_TRUE(report.find("ok")->as_bool());
  EXPECT_EQ(counter.shown, 0);
  EXPECT_TRUE(window.isNull());  // closed and destroyed before smoke_check returned
}

TEST_F(QtViewTest, TheRenderedWindowIsGrabbedAsAnArtifact) {
  start(/*hidden=*/false);
  pump_until_idle();
  view->process_idle_work();
  QCoreApplication::processEvents();
  // The window is shown and laid out before the grab, so the image holds the real rendering at 540
  // by 650.
  const QPixmap pixmap = view->window()->grab();
  ASSERT_FALSE(pixmap.isNull());
  // RGB32 gives one QRgb per pixel, so comparisons are exact.
  const QImage image = pixmap.toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(image.size(), QSize(540, 650));

  // The PNG goes under KESTRUN_ARTIFACT_DIR, created if missing, so a test run keeps a picture of
  // the window.
  ASSERT_TRUE(QDir().mkpath(QStringLiteral(KESTRUN_ARTIFACT_DIR)));
  const QString path = QStringLiteral(KESTRUN_ARTIFACT_DIR "/window.png");
  ASSERT_TRUE(image.save(path, "PNG"));
  RecordProperty("artifact", path.toStdString());
  EXPECT_GT(QFileInfo(path).size(), 0);

  std::set<QRgb> colours;
  int gold = 0;
  int background = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      colours.insert(pixel);
      gold += QColor(pixel) == colour(COLORS.gold) ? 1 : 0;
      background += QColor(pixel) == colour(COLORS.bg) ? 1 : 0;
    }
  }
  EXPECT_GT(colours.size(), 10u);
  // Over half of the pixels are the background colour, and more than ten distinct colours show
  // that text and controls were drawn.
  EXPECT_GT(background, image.width() * image.height() / 2);  // the dark column
  // The open button alone is a wide gold bar.
  EXPECT_GT(gold, 484 * 20);
  // The open button's gold is where the open button is.
  const QPoint centre = w().open_button->mapTo(view->window(), w().open_button->rect().center());
  const QPoint corner = w().open_button->mapTo(view->window(), QPoint(2, 2));
  EXPECT_EQ(QColor(image.pixel(corner)), colour(COLORS.gold));
  EXPECT_NE(QColor(image.pixel(centre)), colour(COLORS.bg));
}

}  // namespace
}  // namespace unified_launcher
