// The product's approver: the platform's Yes/No box with a fresh number in
// its title, 60 seconds to answer.
#include "base/random.h"

#include "platform/approval_dialog.h"
#include "rd_host/session.h"

namespace pemvo::rd_host {
namespace {

class DialogApproval : public PendingApproval {
 public:
  explicit DialogApproval(std::unique_ptr<platform::ApprovalBox> box) : box_(std::move(box)) {}
  std::optional<bool> answer() override { return box_ ? box_->answer() : std::optional<bool>(false); }

 private:
  std::unique_ptr<platform::ApprovalBox> box_;  // dropping it closes the box
};

}  // namespace

Approver dialog_approver() {
  return [](const ApprovalRequest& request, std::function<void()> on_answer) -> std::unique_ptr<PendingApproval> {
    const auto n = static_cast<unsigned>(base::OsRandom::instance().uniform(10000));
    auto box = platform::show_approval_box(approval_title(n), approval_text(request), std::chrono::seconds(60),
                                           [on_answer](bool) { on_answer(); });
    if (!box.ok()) {
      // No display to ask on: refused, and the session hears it at once.
      on_answer();
      return std::make_unique<DialogApproval>(nullptr);
    }
    return std::make_unique<DialogApproval>(std::move(*box));
  };
}

}  // namespace pemvo::rd_host
