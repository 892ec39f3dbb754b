#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "permissions/Check.h"
#include "runtime/NotificationCenter.h"

namespace qv {

struct Settings;

class CheckModel;
class NetworkContext;
class PermissionsContext;
class SystemCheck;

// What the setup screen before sign-in shows and does, without any widget: the cards of the check list,
// the network card, the header texts and the gate of "Gå til Login". Made, used and destroyed on the main
// queue; it tells its observer there after every change of what it shows.
class SetupScreenModel : public std::enable_shared_from_this<SetupScreenModel> {
 public:
  static constexpr std::string_view kHeaderTitle = "Lad os få din computer klar!";
  static constexpr std::string_view kHeaderText =
      "Bekræft du har alle de krævede tilladelser slået til i listen. Når du er klar kan du logge ind og "
      "begynde "
      "eksamen.";
  static constexpr std::string_view kTermsButton = "Betingelser og vilkår";
  static constexpr std::string_view kBrowserHeading = "Browser tilladelser";
  static constexpr std::string_view kLoginButton = "Gå til Login";
  static constexpr std::string_view kGrantButton = "Giv tilladelse";
  static constexpr double kPollInterval = 5;
  // The screen-recording card's line in a session that cannot be recorded whole.
  static constexpr std::string_view kWaylandMessage =
      "Skærmoptagelse er ikke mulig i en Wayland-session. Log ud, og log ind i en X11-session (Xorg) for at "
      "tage eksamen.";

  struct Card {
    std::string title;
    std::string message;
    bool passed = false;  // green dot, else orange
    // What "Giv tilladelse" does; empty when the card has no such button.
    std::function<void()> action;

    bool showsGrantButton() const { return static_cast<bool>(action); }
  };

  struct Checklist {
    std::optional<Card> screenRecording;
    std::vector<Card> requirements;  // disk, client version and operating system, in list order
    Card network;
    std::vector<Card> browsers;  // the section and its heading show only when this is not empty
  };

  struct Dependencies {
    std::shared_ptr<PermissionsContext> permissions;  // required
    // null: the network card reads online and nothing changes it.
    std::shared_ptr<NetworkContext> network;
    std::shared_ptr<SystemCheck> checks;  // required
    // Required: the grant buttons' actions and the terms link.
    Check::Services services;
    NotificationCenter* center = nullptr;        // required
    std::shared_ptr<const Settings> settings{};  // required: the web site of the terms link
  };

  // Creates the check model over `permissions`. `onCompletion` runs when "Gå til Login" is pressed while
  // screen recording is granted. On the main queue.
  static std::shared_ptr<SetupScreenModel> make(Dependencies dependencies,
                                                std::function<void()> onCompletion);
  ~SetupScreenModel();
  SetupScreenModel(const SetupScreenModel&) = delete;
  SetupScreenModel& operator=(const SetupScreenModel&) = delete;

  // The card of one row of the check list; its button acts through `services`.
  static Card cardFor(const Check& row, const Check::Services& services);
  static Card networkCard(bool isOnline);
  // The cards of `list`: the first screen-recording row, the requirement rows, the network card, the
  // browser rows; a later screen-recording row is never shown.
  static Checklist checklistOf(const std::vector<Check>& list, bool isOnline,
                               const Check::Services& services);
  // A browser's name with every word capitalised, "Browser" for none.
  static std::string browserTitle(std::string_view name);
  // The application's short version.
  static std::string versionText();

  // On the main queue, as everything below.
  Checklist checklist() const;
  // Whether "Gå til Login" is enabled: the mask records screen recording as granted.
  bool canContinue() const;
  bool isOnline() const;
  // Called after every change of the checklist, the network card or the gate.
  void setObserver(std::function<void()> observer);

  // The checklist came on screen: a check pass now and then every kPollInterval seconds.
  void shown();
  // The checklist left the screen: no further passes.
  void hidden();
  // "Betingelser og vilkår".
  void openTerms() const;
  // "Gå til Login": reads the mask again and goes on only when screen recording is granted.
  void continueToLogin();

  CheckModel& checkModel() const { return *checkModel_; }

 private:
  SetupScreenModel(Dependencies dependencies, std::function<void()> onCompletion, NotificationCenter& center);
  void startObserving();
  // Reads the mask; true when the gate changed.
  bool refreshGate();
  void networkDidChange(const Notification& notification);
  void changed();

  const std::shared_ptr<PermissionsContext> permissions_;
  const std::shared_ptr<NetworkContext> network_;
  const Check::Services services_;
  const std::shared_ptr<const Settings> settings_;
  const std::function<void()> onCompletion_;
  NotificationCenter& center_;
  std::shared_ptr<CheckModel> checkModel_;
  // Set in a Wayland session: screen recording cannot be granted there, and the card says why.
  const bool waylandSession_;

  // On the main queue only.
  std::optional<NotificationCenter::ObserverId> permissionsObserver_;
  std::optional<NotificationCenter::ObserverId> networkObserver_;
  bool canContinue_ = false;
  bool isOnline_ = true;
  std::function<void()> observer_;
};

}  // namespace qv
