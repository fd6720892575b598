/*
 * Answers each of these commands with not_available for its name; the parameters are unnamed
 * because nothing reads them, so no identity file is reached from here.
 */
#include "rd.h"

namespace pemvo::agent {

base::Status rd_id(cmd::RdId, CommandContext&) { return not_available("rd id"); }
base::Status rd_password(cmd::RdPassword, CommandContext&) { return not_available("rd password"); }
base::Status rd_approve(cmd::RdApprove, CommandContext&) { return not_available("rd approve"); }
base::Status rd_2fa_enable(cmd::TwoFaEnable, CommandContext&) { return not_available("rd 2fa enable"); }
base::Status rd_2fa_disable(cmd::TwoFaDisable, CommandContext&) {
  return not_available("rd 2fa disable");
}

}  // namespace pemvo::agent
