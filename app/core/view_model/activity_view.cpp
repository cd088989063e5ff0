#include "app/core/view_model/activity_view.hpp"
