#ifndef PLEXMOOR_CORE_PLEXMOORCORE_H_
#define PLEXMOOR_CORE_PLEXMOORCORE_H_

// The desktop model layer: clocks, collaborator interfaces, Keychain item names,
// read-only ledger access, plan windows, allowance rows, the widget snapshot and the
// studio's run records.

#include "PlexmoorCore/allowance_rows.h"
#include "PlexmoorCore/bounded_file.h"
#include "PlexmoorCore/clocks.h"
#include "PlexmoorCore/collaborators.h"
#include "PlexmoorCore/graphemes.h"
#include "PlexmoorCore/keychain_item.h"
#include "PlexmoorCore/ledger_read_error.h"
#include "PlexmoorCore/observation.h"
#include "PlexmoorCore/plan_window.h"
#include "PlexmoorCore/read_only_sqlite.h"
#include "PlexmoorCore/rfc3339.h"
#include "PlexmoorCore/sqlite_ledger_reader.h"
#include "PlexmoorCore/sqlite_run_reader.h"
#include "PlexmoorCore/studio_brief_file.h"
#include "PlexmoorCore/studio_model.h"
#include "PlexmoorCore/studio_redaction.h"
#include "PlexmoorCore/studio_runs.h"
#include "PlexmoorCore/studio_swarm.h"
#include "PlexmoorCore/studio_workflow.h"
#include "PlexmoorCore/unicode_text.h"
#include "PlexmoorCore/widget_snapshot.h"

#endif  // PLEXMOOR_CORE_PLEXMOORCORE_H_
