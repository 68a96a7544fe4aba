#ifndef PLEXMOOR_WIDGET_UI_PLEXMOORWIDGETUI_H_
#define PLEXMOOR_WIDGET_UI_PLEXMOORWIDGETUI_H_

// The widget's views, its content loader, and the view tree with its two renderers.

#include "PlexmoorWidgetUI/renderers.h"
#include "PlexmoorWidgetUI/view.h"
#include "PlexmoorWidgetUI/widget_content.h"
#include "PlexmoorWidgetUI/widget_views.h"

#endif  // PLEXMOOR_WIDGET_UI_PLEXMOORWIDGETUI_H_
