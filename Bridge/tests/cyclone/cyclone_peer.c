/* A control program written with Cyclone DDS, whose types idlc generates from
 * Talvex.idl: it meets the bridge over UDP and uses Cyclone's own encoding for the
 * appendable Talvex types, XCDR2.
 *
 *   cyclone_peer <prefix> set_point <target> <position>
 *       publishes a PositionControlRequest (reply_enable true) on
 *       <prefix>position_control/request every 200 ms until the response from <target>
 *       arrives on <prefix>position_control/response, and prints it
 *   cyclone_peer <prefix> encoder <target>
 *       the same with an EncoderStateRequest on <prefix>encoder_state
 *   cyclone_peer <prefix> pvc_stream <target> <count>
 *       prints <count> responses from <target> of <prefix>pvc_state/response, which the
 *       bridge publishes without being asked
 *
 * A response is printed as "response name=value;..." in member order (floats with 9
 * significant digits). Prints "ready" once its endpoints exist. Exit status: 0 done,
 * 1 a DDS failure, 2 bad arguments, 3 nothing from <target> within 20 s.
 * Set CYCLONEDDS_URI to a configuration that keeps it on loopback. */

#include <dds/dds.h>

#include <inttypes.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "Talvex.h"

enum { kExitOk = 0, kExitDds = 1, kExitUsage = 2, kExitNoResponse = 3 };

static const int64_t kWaitNs = DDS_SECS(20);
static const int64_t kRepublishNs = DDS_MSECS(200);
static const int64_t kPollNs = DDS_MSECS(10);

static void print_position_control(const void *sample) {
  const Talvex_PositionControlResponse *r = sample;
  printf("response source=%s;timestamp=%" PRIu64 ";status=%s;position=%.9g;velocity=%.9g;current=%.9g;current_id=%d\n",
         r->source, r->timestamp, r->status, r->position, r->velocity, r->current, (int)r->current_id);
}

static void print_encoder(const void *sample) {
  const Talvex_EncoderStateResponse *r = sample;
  printf("response source=%s;timestamp=%" PRIu64 ";status=%s;angle=%.9g;radian=%.9g\n", r->source, r->timestamp,
         r->status, r->angle, r->radian);
}

static void print_pvc(const void *sample) {
  const Talvex_PVCStateResponse *r = sample;
  printf("response source=%s;timestamp=%" PRIu64 ";status=%s;position=%.9g;velocity=%.9g;current=%.9g\n", r->source,
         r->timestamp, r->status, r->position, r->velocity, r->current);
}

/* Every response type begins with its source, and a pointer to a struct points to
 * its first member. */
static const char *source_of(const void *sample) { return *(char *const *)sample; }

union Request {
  Talvex_PositionControlRequest set_point;
  Talvex_EncoderStateRequest encoder;
};

static void fill_set_point(union Request *request, char *target, float position) {
  request->set_point.target = target;
  request->set_point.reply_enable = true;
  request->set_point.position = position;
}

static void fill_encoder(union Request *request, char *target, float unused) {
  (void)unused;
  request->encoder.target = target;
}

/* One request/response pair of the bus as this peer uses it. */
struct Kind {
  const char *mode;
  const char *topic; /* after the prefix, without /request or /response */
  const dds_topic_descriptor_t *request; /* NULL: the responses come unasked */
  const dds_topic_descriptor_t *response;
  void (*fill)(union Request *request, char *target, float value);
  void (*print)(const void *response);
};

static const struct Kind kKinds[] = {
    {"set_point", "position_control", &Talvex_PositionControlRequest_desc, &Talvex_PositionControlResponse_desc,
     fill_set_point, print_position_control},
    {"encoder", "encoder_state", &Talvex_EncoderStateRequest_desc, &Talvex_EncoderStateResponse_desc, fill_encoder,
     print_encoder},
    {"pvc_stream", "pvc_state", NULL, &Talvex_PVCStateResponse_desc, NULL, print_pvc},
};

static const struct Kind *find_kind(const char *mode) {
  for (size_t i = 0; i < sizeof kKinds / sizeof kKinds[0]; ++i) {
    if (strcmp(kKinds[i].mode, mode) == 0) return &kKinds[i];
  }
  return NULL;
}

/* The bridge's endpoints: best effort, volatile, the newest samples only. */
static dds_qos_t *endpoint_qos(int32_t depth) {
  dds_qos_t *qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_BEST_EFFORT, 0);
  dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, depth);
  return qos;
}

static dds_entity_t create_endpoint(dds_entity_t participant, const dds_topic_descriptor_t *type, const char *prefix,
                                    const char *topic, const char *suffix, bool writer) {
  char name[512];
  snprintf(name, sizeof name, "%s%s/%s", prefix, topic, suffix);
  const dds_entity_t t = dds_create_topic(participant, type, name, NULL, NULL);
  if (t < 0) {
    fprintf(stderr, "cyclone_peer: topic %s: %s\n", name, dds_strretcode(t));
    return t;
  }
  dds_qos_t *qos = endpoint_qos(writer ? 1 : 16);
  const dds_entity_t endpoint = writer ? dds_create_writer(participant, t, qos, NULL)
                                       : dds_create_reader(participant, t, qos, NULL);
  dds_delete_qos(qos);
  if (endpoint < 0) fprintf(stderr, "cyclone_peer: endpoint on %s: %s\n", name, dds_strretcode(endpoint));
  return endpoint;
}

/* Takes what arrived; prints and counts the responses from `target`. */
static int take_responses(dds_entity_t reader, const struct Kind *kind, const char *target, int wanted) {
  void *samples[16] = {NULL};
  dds_sample_info_t infos[16];
  int seen = 0;
  const dds_return_t n = dds_take(reader, samples, infos, 16, 16);
  for (dds_return_t i = 0; i < n && seen < wanted; ++i) {
    if (infos[i].valid_data && strcmp(source_of(samples[i]), target) == 0) {
      kind->print(samples[i]);
      ++seen;
    }
  }
  if (n > 0) dds_return_loan(reader, samples, n);
  return seen;
}

static int run(const char *prefix, const struct Kind *kind, char *target, float value, int count) {
  const dds_entity_t participant = dds_create_participant(0, NULL, NULL);
  if (participant < 0) {
    fprintf(stderr, "cyclone_peer: participant: %s\n", dds_strretcode(participant));
    return kExitDds;
  }
  const dds_entity_t reader = create_endpoint(participant, kind->response, prefix, kind->topic, "response", false);
  const dds_entity_t writer =
      kind->request ? create_endpoint(participant, kind->request, prefix, kind->topic, "request", true) : 0;
  if (reader < 0 || writer < 0) {
    dds_delete(participant);
    return kExitDds;
  }
  printf("ready\n");
  fflush(stdout);

  union Request request;
  memset(&request, 0, sizeof request);
  if (kind->fill) kind->fill(&request, target, value);
  int seen = 0;
  const dds_time_t deadline = dds_time() + kWaitNs;
  dds_time_t next_publish = dds_time();
  while (seen < count && dds_time() < deadline) {
    if (kind->request && dds_time() >= next_publish) {
      dds_publication_matched_status_t matched;
      if (dds_get_publication_matched_status(writer, &matched) == DDS_RETCODE_OK && matched.current_count > 0) {
        dds_write(writer, &request);
      }
      next_publish = dds_time() + kRepublishNs;
    }
    seen += take_responses(reader, kind, target, count - seen);
    fflush(stdout);
    dds_sleepfor(kPollNs);
  }
  dds_delete(participant);
  if (seen < count) {
    fprintf(stderr, "cyclone_peer: %d of %d responses from %s\n", seen, count, target);
    return kExitNoResponse;
  }
  return kExitOk;
}

int main(int argc, char **argv) {
  const struct Kind *kind = argc >= 4 ? find_kind(argv[2]) : NULL;
  const bool with_value = kind && kind->fill != fill_encoder;
  if (!kind || argc != (with_value ? 5 : 4)) {
    fprintf(stderr, "usage: %s <prefix> set_point <target> <position> | encoder <target> | pvc_stream <target> <count>\n",
            argv[0]);
    return kExitUsage;
  }
  const float value = kind->fill == fill_set_point ? strtof(argv[4], NULL) : 0.0f;
  const int count = kind->request == NULL ? atoi(argv[4]) : 1;
  if (count < 1) return kExitUsage;
  return run(argv[1], kind, argv[3], value, count);
}
