#pragma once

// SQL shared by the storage realisations.

// A request's columns, in the order both realisations read them back.
#define MOXIE_REQUEST_COLUMNS                                                                   \
  "id, user_id, name, species, status, plan_code, photo_keys, stage, stage_done, stage_total, " \
  "pet_id, updated_at"
