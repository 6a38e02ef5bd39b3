#include "tests/support/icon_standin.h"

#include <utility>

namespace testing_support {

StandInIconHelper::StandInIconHelper() : saved_(folder::icon_helper()) {
  folder::set_icon_helper({"stand-in-icon-helper", "", "The folder icon could not be prepared", {}});
}

StandInIconHelper::~StandInIconHelper() { folder::set_icon_helper(std::move(saved_)); }

}  // namespace testing_support
