/* A libmodbus server and clients for the benchmark's Modbus cases (bench/messages.py).
 *
 *   modbus_bench server PORT
 *       a Modbus/TCP server of 100 holding registers (register i holds i) that serves one
 *       connection at a time, as a device that takes one connection does, until killed.
 *   modbus_bench clients PORT CLIENTS REQUESTS
 *       CLIENTS threads at once, each with its own connection, each reading its own ten
 *       registers REQUESTS times; prints "requests seconds wrong" once all are done.
 */
#include <errno.h>
#include <modbus.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int serve(int port) {
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_mapping_t *map = modbus_mapping_new(0, 0, 100, 0);
    if (ctx == NULL || map == NULL) return 1;
    for (int i = 0; i < 100; ++i) map->tab_registers[i] = (uint16_t)i;
    int listener = modbus_tcp_listen(ctx, 1);
    if (listener < 0) {
        fprintf(stderr, "listen: %s\n", modbus_strerror(errno));
        return 1;
    }
    for (;;) {
        if (modbus_tcp_accept(ctx, &listener) < 0) continue;
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            const int length = modbus_receive(ctx, query);
            if (length == 0) continue;
            if (length < 0) break;
            if (modbus_reply(ctx, query, length, map) < 0) break;
        }
        close(modbus_get_socket(ctx));
    }
}

struct client {
    int port, index, requests, wrong;
};

static void *ask(void *arg) {
    struct client *c = arg;
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", c->port);
    if (ctx == NULL || modbus_connect(ctx) < 0) {
        c->wrong = c->requests;
        return NULL;
    }
    modbus_set_response_timeout(ctx, 10, 0);
    const int first = 10 * (c->index % 10);
    uint16_t registers[10];
    for (int r = 0; r < c->requests; ++r) {
        if (modbus_read_registers(ctx, first, 10, registers) != 10) {
            ++c->wrong;
            continue;
        }
        for (int i = 0; i < 10; ++i) {
            if (registers[i] != first + i) {
                ++c->wrong;
                break;
            }
        }
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return NULL;
}

static int clients(int port, int count, int requests) {
    pthread_t threads[64];
    struct client cs[64];
    if (count < 1 || count > 64) return 2;
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int i = 0; i < count; ++i) {
        cs[i] = (struct client){port, i, requests, 0};
        pthread_create(&threads[i], NULL, ask, &cs[i]);
    }
    int wrong = 0;
    for (int i = 0; i < count; ++i) {
        pthread_join(threads[i], NULL);
        wrong += cs[i].wrong;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double seconds =
        (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    printf("%d %.6f %d\n", count * requests, seconds, wrong);
    return wrong == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "server") == 0) return serve(atoi(argv[2]));
    if (argc == 5 && strcmp(argv[1], "clients") == 0) {
        return clients(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
    }
    fprintf(stderr, "usage: modbus_bench server PORT | clients PORT CLIENTS REQUESTS\n");
    return 2;
}
