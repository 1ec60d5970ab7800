#include "ovraconfiguration.h"

#include <QApplication>
#include <QDebug>

#include "appsettings.h"
#include "labelbuddies.h"
#include "dialogkeys.h"
#include "spinnscreen.h"
#include "ui_ovraconfiguration.h"
#include "windowplacement.h"

OvraConfiguration* OvraConfiguration::instance() {
  static OvraConfiguration* wizard = new OvraConfiguration();
  return wizard;
}

OvraConfiguration::OvraConfiguration() : QWidget(nullptr) {
  // The pages come first: the destination page records its preselection as it is built.
  stepDataDestination = new ConfigStepDataDestination();
  stepCamera = new ConfigStepCamera();
  stepLogin = new ConfigStepLogin();
  stepSettings = new OvraSettings();

  ui = new Ui::OvraConfiguration;
  ui->setupUi(this);
  // On a screen too small for a page the page scrolls, rather than the window cutting it
  // (its buttons stay outside, always in view).
  auto* pageArea = new ShrinkingScrollArea(this);
  pageArea->setObjectName("stackedWidgetScrollArea");
  delete ui->horizontalLayout_2->replaceWidget(ui->stackedWidget, pageArea);
  pageArea->setWidget(ui->stackedWidget);
  keepWithinScreen(this);
  setWindowTitle(QString::fromStdString(AppSettings::instance()->getGuiConfig().product_name));
  setWindowModality(Qt::ApplicationModal);
  ui->pushButtonBack->hide();

  // The stack takes the pages over; adding the first makes it current.
  ui->stackedWidget->addWidget(stepDataDestination);
  ui->stackedWidget->addWidget(stepLogin);
  ui->stackedWidget->addWidget(stepCamera);
  ui->stackedWidget->addWidget(stepSettings);

  // The pages were built before the window's buttons and joined its Tab chain after them:
  // the buttons go last, after the page, as they are drawn below it. (Qt leaves an order
  // alone that is already right going round, so the stack is a stop while they move.)
  QWidget* last = previousInFocusChain();
  while (last != this && (last->focusPolicy() == Qt::NoFocus || last->parentWidget() == this)) {
    last = last->previousInFocusChain();
  }
  if (last != this) {
    ui->stackedWidget->setFocusPolicy(Qt::TabFocus);
    setTabOrder(last, ui->pushButtonBack);
    setTabOrder(ui->pushButtonBack, ui->pushButtonNextFinish);
    setTabOrder(ui->pushButtonNextFinish, ui->pushButtonCancel);
    ui->stackedWidget->setFocusPolicy(Qt::NoFocus);
  }

  connectPages();
  DialogKeys::install(this, {ui->pushButtonNextFinish}, ui->pushButtonCancel);
  adoptLabelBuddies(this);

  // The spinner leaves the window enabled: Cancel stays available while a page waits
  // (onToggleWidgetActions).
  spinner = new SpinnScreen(this, true, false);
  spinner->applyWindowStyle();
}

OvraConfiguration::~OvraConfiguration() { delete ui; }

void OvraConfiguration::connectPages() {
  connect(stepCamera, &ConfigStepCamera::toggleWidgetActions, this,
          &OvraConfiguration::onToggleWidgetActions);
  connect(stepSettings, &OvraSettings::closeConfigurationWidget, this,
          &OvraConfiguration::onCloseConfigurationWidget);
  connect(stepLogin, &ConfigStepLogin::toggleWidgetActions, this,
          &OvraConfiguration::onToggleWidgetActions);
  connect(stepCamera, &ConfigStepCamera::cameraAdded, this, &OvraConfiguration::onCameraAdded);
  connect(AppSettings::instance(), &AppSettings::enableConfigNextFinish, this,
          &OvraConfiguration::onEnableConfigFinish);
}

int OvraConfiguration::currentPage() const { return ui->stackedWidget->currentIndex() + 1; }

void OvraConfiguration::setPageRange(int start, int end, const QString& camera) {
  startPage = start;
  currentConfigPage = start;
  endPage = end;
  cameraName = camera;
  qDebug().noquote() << QString("Setting pages range from:%1 to:%2").arg(start).arg(end);
  // The buttons follow the range also when its first page is already on show.
  if (ui->stackedWidget->currentIndex() == start - 1) {
    on_stackedWidget_currentChanged(start - 1);
  } else {
    ui->stackedWidget->setCurrentIndex(start - 1);
  }
  if (start == 1) stepDataDestination->preselect();
  if (start == 3) stepCamera->setCameraConfigFile(camera);
}

void OvraConfiguration::on_stackedWidget_currentChanged(int arg1) {
  const int page = arg1 + 1;
  qDebug().noquote() << QString(
                            "on_stackedWidget_currentChanged (current page index:%1 start page "
                            "index:%2 end page index:%3 current config page:%4)")
                            .arg(page)
                            .arg(startPage)
                            .arg(endPage)
                            .arg(currentConfigPage);
  if (startPage == endPage || page == startPage) {
    ui->pushButtonNextFinish->setText(startPage == endPage ? "Finish" : "Next->");
    ui->pushButtonBack->hide();
    ui->pushButtonBack->setEnabled(false);
  } else {
    // The last page of a longer range keeps Back, so a registration page reached from
    // the destination page can still go back to change the destination.
    ui->pushButtonNextFinish->setText(page == endPage ? "Finish" : "Next->");
    ui->pushButtonBack->show();
    ui->pushButtonBack->setEnabled(true);
  }
  ui->pushButtonNextFinish->show();
  ui->pushButtonCancel->show();
  focusNextStep();
}

void OvraConfiguration::focusNextStep() {
  QWidget* focus = QApplication::focusWidget();
  // A box of its own (a registration's outcome) has it now: the wizard's own focus is
  // what comes back after it.
  if (focus != nullptr && focus->window() != this) focus = focusWidget();
  const bool astray = focus == nullptr || focus->window() != this || !focus->isEnabled() || !focus->isVisible() ||
                      focus == ui->pushButtonBack || focus == ui->pushButtonCancel;
  if (!astray) return;
  if (ui->pushButtonNextFinish->isVisible() && ui->pushButtonNextFinish->isEnabled()) {
    ui->pushButtonNextFinish->setFocus(Qt::OtherFocusReason);
    return;
  }
  QWidget* page = ui->stackedWidget->currentWidget();
  if (page == nullptr || !page->isEnabled()) return;
  for (QWidget* next = page->nextInFocusChain(); next != nullptr && next != page; next = next->nextInFocusChain()) {
    if (!page->isAncestorOf(next)) break;
    if ((next->focusPolicy() & Qt::TabFocus) && next->isVisible() && next->isEnabled()) {
      next->setFocus(Qt::TabFocusReason);
      return;
    }
  }
}

void OvraConfiguration::on_pushButtonNextFinish_clicked() {
  if (ui->pushButtonNextFinish->text().toLower().contains("finish")) {
    if (endPage <= 3) {
      close();
      emit configurationFinished();
      return;
    }
    // Saved off the window's thread; a save that failed (it said why) keeps the wizard open
    // with what the user set.
    ui->pushButtonNextFinish->setEnabled(false);
    stepSettings->save([this](bool saved) {
      ui->pushButtonNextFinish->setEnabled(true);
      if (!saved) return;
      close();
      emit configurationFinished();
    });
    return;
  }
  const int index = ui->stackedWidget->currentIndex();
  if (index == ui->stackedWidget->count() - 1) return;
  if (index == 0) stepLogin->setCurrentPage(stepDataDestination->selectedDestination());
  ui->stackedWidget->setCurrentIndex(index + 1);
  if (index + 1 == 3) ui->pushButtonNextFinish->setText("Finish");
}

void OvraConfiguration::on_pushButtonBack_clicked() {
  const int index = ui->stackedWidget->currentIndex();
  if (index > 0) ui->stackedWidget->setCurrentIndex(index - 1);
}

void OvraConfiguration::on_pushButtonCancel_clicked() { close(); }

void OvraConfiguration::onCloseConfigurationWidget() { close(); }

void OvraConfiguration::onCameraAdded() {}

void OvraConfiguration::onToggleWidgetActions(bool spinnerSpinning, bool enableNextButton) {
  Q_UNUSED(enableNextButton);
  // While a page waits its content, Back and Next wait too; Cancel closes the wizard and
  // the page leaves its work to finish unseen.
  if (spinnerSpinning && !spinner->isSpinning()) focusBeforeWait = focusWidget();
  ui->stackedWidget->setEnabled(!spinnerSpinning);
  if (spinnerSpinning) {
    backWasEnabled = ui->pushButtonBack->isEnabled();
    nextWasEnabled = ui->pushButtonNextFinish->isEnabled();
    ui->pushButtonBack->setEnabled(false);
    ui->pushButtonNextFinish->setEnabled(false);
    spinner->start();
    // The page's controls wait: the keyboard waits on the spinner, told as a busy progress
    // bar (not on Cancel, where a second Return would close the wizard); Tab reaches Cancel.
    QWidget* focused = QApplication::focusWidget();
    if (isVisible() && (focused == nullptr || focused->window() != this || !focused->isEnabled())) {
      spinner->setFocus(Qt::OtherFocusReason);
    }
  } else if (spinner->isSpinning()) {
    ui->pushButtonBack->setEnabled(backWasEnabled);
    ui->pushButtonNextFinish->setEnabled(nextWasEnabled);
    spinner->stop();
    // A failure (a registration's, a device's) is answered where the person was, not
    // on whatever control comes first on the page (a link there opened on Return).
    QWidget* back = focusBeforeWait;
    focusBeforeWait = nullptr;
    if (back != nullptr && back->window() == this && back->isVisible() && back->isEnabled() &&
        back != ui->pushButtonCancel && back != ui->pushButtonBack) {
      back->setFocus(Qt::OtherFocusReason);
    } else {
      focusNextStep();
    }
  }
}

void OvraConfiguration::onEnableConfigFinish(bool enable) {
  qDebug().noquote() << "Hit enable finish: " + QString(enable ? "true" : "false");
  // While a page waits, the choice applies once it is done.
  if (spinner->isSpinning()) {
    nextWasEnabled = enable;
  } else {
    const bool opened = enable && !ui->pushButtonNextFinish->isEnabled();
    ui->pushButtonNextFinish->setEnabled(enable);
    // The page's step was done (a registration, a saved camera): Next is what follows,
    // not the control that happens to be first on the page.
    if (opened && isVisible()) {
      ui->pushButtonNextFinish->setFocus(Qt::OtherFocusReason);
    } else {
      focusNextStep();
    }
  }
}
