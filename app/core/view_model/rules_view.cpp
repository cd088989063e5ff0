#include "app/core/view_model/rules_view.hpp"
