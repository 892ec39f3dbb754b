#include "ui/StartView.h"

#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <utility>

#include "core/LoggerUtil.h"
#include "login/WebFlowCoordinator.h"
#include "platform/UrlOpener.h"
#include "runtime/Fatal.h"
#include "runtime/SerialQueue.h"

namespace qv {

struct StartView::Shown {
  std::unique_ptr<WebPage> page;
  QPointer<QWidget> widget;
  std::unique_ptr<WebFlowCoordinator> coordinator;  // declared last: goes before the page it drives

  ~Shown() {
    coordinator.reset();
    page.reset();
    delete widget.data();  // unless the page took it along
  }
};

StartView::StartView(StartViewParts parts, std::function<void(const SignInResponse&)> onLogin,
                     QWidget* parent)
    : QWidget(parent),
      makePage_(std::move(parts.makePage)),
      opener_(std::move(parts.opener)),
      settings_(parts.settings),
      log_(QV_REQUIRED(parts.log, "no log given")) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  QV_CHECK(makePage_ != nullptr, "the start view needs a web page factory");
  QV_CHECK(opener_ != nullptr, "the start view needs a URL opener");
  setObjectName("StartView");
  setBackgroundRole(QPalette::Window);
  setAutoFillBackground(true);

  model_ = StartViewModel::make({std::move(parts.uniLogin), std::move(parts.manualLogin), parts.settings},
                                std::move(onLogin));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(buildFooter());

  area_ = new QWidget(this);
  area_->setObjectName("loginArea");
  auto* areaLayout = new QVBoxLayout(area_);
  stack_ = new QStackedLayout;
  stack_->setStackingMode(QStackedLayout::StackAll);
  areaLayout->addLayout(stack_);
  column->addWidget(area_, 1);

  observer_ = model_->addObserver([this] { render(); });
  render();
}

StartView::~StartView() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  model_->removeObserver(observer_);
  // The pages go before their widgets' parent.
  wait_.reset();
  page_.reset();
  retired_.clear();
}

QWidget* StartView::buildFooter() {
  auto* footer = new QWidget(this);
  footer->setObjectName("loginFooter");
  auto* rows = new QVBoxLayout(footer);
  rows->setSpacing(4);

  switch_ = new QPushButton(footer);
  switch_->setObjectName("methodSwitch");
  QFont headline = switch_->font();
  headline.setBold(true);
  switch_->setFont(headline);
  connect(switch_, &QPushButton::clicked, this, [this] { model_->switchMethod(); });
  rows->addWidget(switch_, 0, Qt::AlignHCenter);

  rows->addSpacing(10);
  auto* help = new QPushButton(QString::fromUtf8(StartViewModel::kHelpLinkText.data(),
                                                 static_cast<int>(StartViewModel::kHelpLinkText.size())),
                               footer);
  help->setObjectName("helpLink");
  help->setFlat(true);
  help->setCursor(Qt::PointingHandCursor);
  QFont body = help->font();
  body.setUnderline(true);
  help->setFont(body);
  QPalette secondary = help->palette();
  secondary.setColor(QPalette::ButtonText, secondary.color(QPalette::PlaceholderText));
  help->setPalette(secondary);
  connect(help, &QPushButton::clicked, this, [this] { openHelp(); });
  rows->addWidget(help, 0, Qt::AlignHCenter);
  return footer;
}

void StartView::openHelp() {
  opener_->open(model_->helpLink());
}

// A page may publish a new state while it is being made or updated; that redraw runs after this one.
void StartView::render() {
  if (rendering_) {
    renderAgain_ = true;
    return;
  }
  rendering_ = true;
  do {
    renderAgain_ = false;
    renderOnce();
  } while (renderAgain_);
  rendering_ = false;
}

void StartView::renderOnce() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  switch_->setText(QString::fromStdString(model_->switchLabel()));

  const LoginPage page = model_->page();
  if (page.id != shownId_) {
    shownId_ = page.id;
    retire(std::move(wait_));
    retire(std::move(page_));
    if (page.request) page_ = present(page.handler, *page.request);
  } else if (page_ && page.request) {
    page_->coordinator->update(*page.request);
  }

  if (page.showsWaitPage && page_) {
    // Its own handler, which ignores every navigation, for as long as the wait page is shown.
    if (!wait_) wait_ = present(std::make_shared<StaticPageHandler>(), model_->waitPageRequest());
  } else {
    retire(std::move(wait_));
  }
  if (wait_ && wait_->widget) {
    stack_->setCurrentWidget(wait_->widget);
    wait_->widget->raise();
  }
}

std::unique_ptr<StartView::Shown> StartView::present(std::shared_ptr<WebFlowHandler> handler,
                                                     const URLRequest& request) {
  LoginWebPage made = makePage_(area_);
  QV_CHECK(made.page && made.widget, "the web page factory gave no page");
  auto shown = std::make_unique<Shown>();
  shown->page = std::move(made.page);
  shown->widget = made.widget;
  shown->coordinator =
      std::make_unique<WebFlowCoordinator>(std::move(handler), *shown->page, log_, settings_);
  stack_->addWidget(made.widget);
  made.widget->show();
  shown->coordinator->create(request);
  return shown;
}

void StartView::retire(std::unique_ptr<Shown> shown) {
  if (!shown) return;
  // Nothing the old page still reports may reach its flow.
  shown->page->setEvents(nullptr);
  if (QWidget* widget = shown->widget.data()) {
    stack_->removeWidget(widget);
    widget->hide();
  }
  retired_.push_back(std::move(shown));
  mainQueue()->async([view = QPointer<StartView>(this)] {
    if (StartView* held = view.data()) held->releaseRetired();
  });
}

void StartView::releaseRetired() {
  std::vector<std::unique_ptr<Shown>> released;
  released.swap(retired_);
}

}  // namespace qv
