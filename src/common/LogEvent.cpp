/*
 * Defines the event type under which activity-log lines are posted.
 */
#include "common/LogEvent.h"

wxDEFINE_EVENT(LOG_MESSAGE_EVENT, wxCommandEvent);
