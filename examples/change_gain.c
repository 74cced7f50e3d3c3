/*
 * change_gain: reads the audio configuration, changes the gain of the first
 * channel of the first output (or input) connection and writes it back.
 *
 *   cc -std=c99 change_gain.c $(pkg-config --cflags --libs sorvel) -o change_gain
 *   ./change_gain [GAIN]        (default: the current gain minus 1)
 *
 * GAIN is a 32-bit integer; anything else is refused with exit status 2.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <sorvel/sorvel.h>

/* GAIN as sorvelctl set takes it: a decimal 32-bit integer, nothing else. */
static bool parse_gain(const char *text, int32_t *gain) {
    const char *digits = text[0] == '-' ? text + 1 : text;
    if (*digits < '0' || *digits > '9')
        return false;
    char *end = NULL;
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX)
        return false;
    *gain = (int32_t)value;
    return true;
}

/* The first channel below the connections, or NULL. */
static sorvel_channel *first_channel(sorvel_connection **connections) {
    for (int c = 0; c < utils_n_elements((void **)connections); c++) {
        sorvel_connection_type **types = connections[c]->connection_types;
        for (int t = 0; t < utils_n_elements((void **)types); t++) {
            sorvel_signaling_type **signalings = types[t]->signaling_types;
            for (int s = 0; s < utils_n_elements((void **)signalings); s++)
                if (utils_n_elements((void **)signalings[s]->channels) > 0)
                    return signalings[s]->channels[0];
        }
    }
    return NULL;
}

int main(int argc, char **argv) {
    int32_t new_gain = 0;
    if (argc > 2 || (argc == 2 && !parse_gain(argv[1], &new_gain))) {
        if (argc == 2)
            fprintf(stderr, "change_gain: GAIN must be a 32-bit integer, not \"%s\"\n", argv[1]);
        fprintf(stderr, "usage: change_gain [GAIN]\n");
        return 2;
    }

    /* NULL: the library opens the system bus for the call and closes it. */
    sorvel_device **devices = sorvel_get_devices(NULL);
    if (devices == NULL) {
        fprintf(stderr,
                "change_gain: cannot read the audio configuration (is com.velk.Sorvel running?)\n");
        return 1;
    }

    sorvel_channel *channel = NULL;
    for (int d = 0; devices[d] != NULL && channel == NULL; d++) {
        channel = first_channel(devices[d]->outputs);
        if (channel == NULL)
            channel = first_channel(devices[d]->inputs);
    }
    if (channel == NULL || channel->gain == NULL) {
        fprintf(stderr, "change_gain: the configuration has no channel\n");
        sorvel_device_free_devices(devices);
        return 1;
    }

    int32_t old_gain = *channel->gain;
    if (argc < 2)
        new_gain = old_gain > INT32_MIN ? old_gain - 1 : old_gain + 1;
    *channel->gain = new_gain;
    printf("%s: gain %d -> %d\n", channel->object_path, (int)old_gain, (int)*channel->gain);

    /* Only the values that differ from the service's are written: here, one. */
    bool written = sorvel_set_devices(devices, NULL);
    sorvel_device_free_devices(devices);
    if (!written) {
        fprintf(stderr, "change_gain: the service refused the change\n");
        return 1;
    }
    return 0;
}
