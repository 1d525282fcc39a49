#include "velatro/web/app.hpp"

namespace velatro::web {

std::unique_ptr<httplib::Server> create_app(ErrorLog) {
  auto app = std::make_unique<httplib::Server>();
  return app;
}

}  // namespace velatro::web
