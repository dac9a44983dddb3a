// What an update job will write or boot from, checked before any device is touched.
//
// A run that meets a bad image half-way has already restarted bridges into their golden
// or ROM mode, reverted drives or written serial numbers; so every front end checks the
// job's files whole before it starts (check_job_files), and checks them against each
// bridge it knows (check_job_for_bridge); precheck_run (precheck.h) puts them together
// for the front ends and the update worker, which checks each bridge again, with its flash
// size read, before its first step: that covers every front end and a file changed since
// the front end looked.
//
// Messages are texts for the operator: the window shows them in its message box, the
// command line prints them. "" means good.
#pragma once

#include <QString>

#include <cstdint>

#include "qfwupdatedata.h"

class IC;

// Every file the selected steps need is there and whole: a firmware image (normal,
// golden) is a firmware image of its boot kind, the file holds every byte its header
// names and its CRC is right; an LED image is an LED image and holds its length; the
// CD-ROM image is not empty; the shadow-MBR image has 1 byte to 4 GiB and can be read;
// the cfg file can be read, the preload folder is a readable folder, the custom call a
// program; a format request is one the format accepts. When the job restarts bridges with
// the conf page rewritten from the normal image (the PG step's forced disconnection), that
// image is needed even without the firmware step, and checked as well.
QString check_job_files(const QFwUpdateData& job);

// The job's images against one bridge: its chip (null when unknown: every image suits an
// unidentified chip) takes the normal and golden images, and they, the LED image and the
// CD-ROM image fit its flash (flash_bytes; negative when unknown, then nothing is
// size-checked). device names the bridge in the messages (its drive path).
QString check_job_for_bridge(const QFwUpdateData& job, const IC* chip, int64_t flash_bytes, const QString& device);

// The CD-ROM image and the shadow-MBR image on their own, as check_job_files checks them:
// the steps check them again just before they write, since a clean or a write with an
// image that is then refused would already have changed the drive or the flash.
QString check_iso_image(const QString& path);
QString check_shadow_mbr_image(const QString& path);

// Whether check_job_for_bridge has an image to size against the flash: the firmware or
// LED step, or a CD-ROM step whose cfg names the image's place.
bool job_images_need_flash_size(const QFwUpdateData& job);

// Whether the job's restarts rewrite the conf page from the normal image when nothing
// else would restart the bridge (the PG step with its forced disconnection): then the
// normal image is needed even when the firmware step is off.
bool job_restarts_from_normal_image(const QFwUpdateData& job);
