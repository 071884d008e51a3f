#include "engine/scan/category.h"

namespace korvane {

Classification category(std::string_view) {
  return {"Projects & other", "keep",
          "Unclassified is not disposable. Identify owner and purpose."};
}

}  // namespace korvane
