#include "pelko/app/shell.hpp"

#include <utility>

namespace pelko::app {

AppHandle::AppHandle(Shell& shell) : shared_(std::make_shared<Shared>(shell)) {}

std::shared_ptr<App> AppHandle::app() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->app;
}

bool AppHandle::set_app(std::shared_ptr<App> app) const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->app || !app) return false;
  shared_->app = std::move(app);
  return true;
}

}  // namespace pelko::app
