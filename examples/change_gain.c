/*
 * change_gain: reads the audio configuration, changes the gain of the first
 * channel of the first output (or input) connection and writes it back.
 *
 *   cc -std=c99 change_gain.c $(pkg-config --cflags --libs sorvel) -o change_gain
 *   ./change_gain [GAIN]        (default: the current gain minus 1)
 */
#include <stdio.h>
#include <stdlib.h>

#include <sorvel/sorvel.h>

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
    *channel->gain = argc > 1 ? (int32_t)strtol(argv[1], NULL, 10) : old_gain - 1;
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
