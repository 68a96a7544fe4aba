#ifndef PLEXMOOR_CORE_PLEXMOORCORE_H_
#define PLEXMOOR_CORE_PLEXMOORCORE_H_

// The desktop model layer: clocks, collaborator interfaces, Keychain item names,
// read-only ledger access, plan windows, allowance rows, the widget snapshot, execution
// capabilities, the provider catalog, connection and routing records, the saved
// configuration reader, stored-key pushing, the menu-bar and connections settings
// models, the studio's run records, workflow, swarm briefs, redaction and model, and the
// usage records, presentation and model.

#include "PlexmoorCore/allowance_rows.h"
#include "PlexmoorCore/bounded_file.h"
#include "PlexmoorCore/clocks.h"
#include "PlexmoorCore/collaborators.h"
#include "PlexmoorCore/connection_records.h"
#include "PlexmoorCore/connections_settings_model.h"
#include "PlexmoorCore/error_text.h"
#include "PlexmoorCore/execution_capability.h"
#include "PlexmoorCore/graphemes.h"
#include "PlexmoorCore/json_coding.h"
#include "PlexmoorCore/keychain_item.h"
#include "PlexmoorCore/ledger_read_error.h"
#include "PlexmoorCore/menu_bar_model.h"
#include "PlexmoorCore/observation.h"
#include "PlexmoorCore/plan_window.h"
#include "PlexmoorCore/provider_catalog.h"
#include "PlexmoorCore/read_only_sqlite.h"
#include "PlexmoorCore/rfc3339.h"
#include "PlexmoorCore/sqlite_config_reader.h"
#include "PlexmoorCore/sqlite_ledger_reader.h"
#include "PlexmoorCore/sqlite_run_reader.h"
#include "PlexmoorCore/sqlite_usage_reader.h"
#include "PlexmoorCore/stored_keys.h"
#include "PlexmoorCore/studio_brief_file.h"
#include "PlexmoorCore/studio_model.h"
#include "PlexmoorCore/studio_redaction.h"
#include "PlexmoorCore/studio_runs.h"
#include "PlexmoorCore/studio_swarm.h"
#include "PlexmoorCore/studio_workflow.h"
#include "PlexmoorCore/threshold_bands.h"
#include "PlexmoorCore/usage_model.h"
#include "PlexmoorCore/usage_presentation.h"
#include "PlexmoorCore/usage_records.h"
#include "PlexmoorCore/utf8_text.h"
#include "PlexmoorCore/white_space.h"
#include "PlexmoorCore/widget_snapshot.h"

#endif  // PLEXMOOR_CORE_PLEXMOORCORE_H_
