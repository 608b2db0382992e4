// One check of the credit watcher: the token at the model relay, then this
// machine's status at the account service, turned into what the tray, the
// title of window `qel` and the tips show.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/credit_display.h"

namespace qm::core {
struct App;
}

namespace qm::account {

struct CreditOutcome {
  std::string tray_text;
  std::string window_title;
  TipLevel level = 0;
  bool operator==(const CreditOutcome&) const = default;
};

CreditOutcome outcome_no_token();
CreditOutcome outcome_relay_unreachable();
CreditOutcome outcome_status_unreachable();
// A relay answer outside 2xx, by the phrases its body carries.
CreditOutcome outcome_of_relay_refusal(std::string_view body);
// The status reply's body, none when it was not JSON.
CreditOutcome outcome_of_status(const std::optional<nlohmann::json>& body);

// The relay's models address: every trailing "/" of the server removed.
std::string relay_models_url(std::string server);

// The token goes out only over HTTPS, or plain HTTP to this machine.
bool token_may_travel_to(std::string_view url);

// Loads the configuration, sends at most two requests and returns the outcome
// without showing it.
CreditOutcome check_once(qm::core::App& app);

}  // namespace qm::account
