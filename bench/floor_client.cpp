// The floor of the at-rest benchmark: the agent's cloud and display traffic at rest with nothing
// but OpenSSL and sd-bus, as cheaply as a program can do it. One kept-alive TLS connection and the
// agent's own request bytes: the live status read every 5 s, the presence reported every 25 s and
// the battery every 600 s; with a bus, the display's keepalive (a WriteValue without response,
// awaited) every 20 s. Every step is an absolute time on the monotonic clock, so the program wakes
// once a step and once for each answer.
//
// Usage: floor_client HOST PORT PATH TOKEN CA_FILE [BUS_ADDRESS CHARACTERISTIC_PATH PAYLOAD]
// PATH is the API's base path ("/api/v1"); PAYLOAD the text the keepalive writes.

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

enum { STEP_S = 5, PRESENCE_STEPS = 5, BATTERY_STEPS = 120, KEEPALIVE_STEPS = 4 };

static const char *host, *port;
static SSL_CTX* context;
static SSL* tls;
static int fd = -1;

static void drop(void) {
  if (tls) {
    SSL_free(tls);
    tls = nullptr;
  }
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

static int open_connection(void) {
  struct addrinfo hints = {.ai_socktype = SOCK_STREAM}, *found = nullptr;
  if (getaddrinfo(host, port, &hints, &found) != 0) {
    return -1;
  }
  for (struct addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    return -1;
  }
  tls = SSL_new(context);
  SSL_set_fd(tls, fd);
  SSL_set_tlsext_host_name(tls, host);
  SSL_set1_host(tls, host);
  if (SSL_connect(tls) != 1) {
    drop();
    return -1;
  }
  return 0;
}

/* Reads one answer: its head, then as many body bytes as Content-Length says. */
static int read_answer(void) {
  char buffer[16384];
  size_t have = 0;
  char* end = nullptr;
  while (!end) {
    int n = SSL_read(tls, buffer + have, (int)(sizeof buffer - 1 - have));
    if (n <= 0) {
      return -1;
    }
    have += (size_t)n;
    buffer[have] = 0;
    end = strstr(buffer, "\r\n\r\n");
    if (!end && have == sizeof buffer - 1) {
      return -1;
    }
  }
  size_t length = 0;
  for (char* line = strstr(buffer, "\r\n"); line && line < end; line = strstr(line + 2, "\r\n")) {
    if (strncasecmp(line + 2, "content-length:", 15) == 0) {
      length = strtoul(line + 17, nullptr, 10);
    }
  }
  size_t body = have - (size_t)(end + 4 - buffer);
  while (body < length) {
    int n =
        SSL_read(tls, buffer, (int)(sizeof buffer < length - body ? sizeof buffer : length - body));
    if (n <= 0) {
      return -1;
    }
    body += (size_t)n;
  }
  return 0;
}

/* One request over the kept-alive connection, opened again when the server closed it. */
static void request(const char* bytes, size_t size) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!tls && open_connection() != 0) {
      return;
    }
    if (SSL_write(tls, bytes, (int)size) == (int)size && read_answer() == 0) {
      return;
    }
    drop();
  }
}

static size_t format_request(char* out, size_t room, const char* method, const char* path,
                             const char* target, const char* token, const char* body) {
  int n;
  if (body) {
    n = snprintf(
        out, room,
        "%s %s%s HTTP/1.1\r\nHost: %s:%s\r\nUser-Agent: quavir-agent\r\n"
        "x-agent-key: %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n%s",
        method, path, target, host, port, token, strlen(body), body);
  } else {
    n = snprintf(
        out, room,
        "%s %s%s HTTP/1.1\r\nHost: %s:%s\r\nUser-Agent: quavir-agent\r\nx-agent-key: %s\r\n\r\n",
        method, path, target, host, port, token);
  }
  return n > 0 && (size_t)n < room ? (size_t)n : 0;
}

int main(int argc, char** argv) {
  if (argc != 6 && argc != 9) {
    fprintf(stderr,
            "usage: floor_client HOST PORT PATH TOKEN CA_FILE [BUS CHARACTERISTIC PAYLOAD]\n");
    return 2;
  }
  host = argv[1];
  port = argv[2];
  context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(context, argv[5], nullptr) != 1) {
    fprintf(stderr, "floor_client: cannot read %s\n", argv[5]);
    return 1;
  }
  char get[1024], presence[1024], battery[1024];
  const size_t get_size =
      format_request(get, sizeof get, "GET", argv[3], "/agent/live-status", argv[4], nullptr);
  const size_t presence_size = format_request(presence, sizeof presence, "POST", argv[3],
                                              "/agent/presence", argv[4], "{\"status\":\"free\"}");
  const size_t battery_size = format_request(battery, sizeof battery, "PATCH", argv[3],
                                             "/agent/battery", argv[4], "{\"level\":80}");

  sd_bus* bus = nullptr;
  const char *characteristic = nullptr, *payload = nullptr;
  if (argc == 9) {
    characteristic = argv[7];
    payload = argv[8];
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, argv[6]) < 0 ||
        sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
      fprintf(stderr, "floor_client: cannot reach the bus %s\n", argv[6]);
      return 1;
    }
  }

  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (long step = 0;; ++step) {
    request(get, get_size);
    if (step % PRESENCE_STEPS == 0) {
      request(presence, presence_size);
    }
    if (step % BATTERY_STEPS == 0 && step > 0) {
      request(battery, battery_size);
    }
    if (bus && step % KEEPALIVE_STEPS == 0) {
      sd_bus_message* call = nullptr;
      sd_bus_error error = SD_BUS_ERROR_NULL;
      if (sd_bus_message_new_method_call(bus, &call, "org.bluez", characteristic,
                                         "org.bluez.GattCharacteristic1", "WriteValue") >= 0 &&
          sd_bus_message_append_array(call, 'y', payload, strlen(payload)) >= 0 &&
          sd_bus_message_append(call, "a{sv}", 1, "type", "s", "command") >= 0) {
        sd_bus_call(bus, call, 5000000, &error, nullptr);
      }
      sd_bus_error_free(&error);
      sd_bus_message_unref(call);
    }
    next.tv_sec += STEP_S;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
    }
  }
}
