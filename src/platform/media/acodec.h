// Requests of the chip's internal audio codec driver behind "/dev/acodec".
#pragma once

#include <sys/ioctl.h>

// Sample-rate codes run from 1 to 11 in order of rising rate. AcodecIoctl refuses
// ACODEC_SET_I2S1_FS for any value outside that range, so a code added past ACODEC_FS_96000 also
// needs that range check widened.
typedef enum {
    ACODEC_FS_8000 = 1,
    ACODEC_FS_11025 = 2,
    ACODEC_FS_12000 = 3,
    ACODEC_FS_16000 = 4,
    ACODEC_FS_22050 = 5,
    ACODEC_FS_24000 = 6,
    ACODEC_FS_32000 = 7,
    ACODEC_FS_44100 = 8,
    ACODEC_FS_48000 = 9,
    ACODEC_FS_64000 = 10,
    ACODEC_FS_96000 = 11,
} ACODEC_FS_E;

// These are the mixer inputs for ACODEC_SET_MIXER_MIC. Values above ACODEC_MIXER_IN_D are refused.
typedef enum { ACODEC_MIXER_IN0 = 0, ACODEC_MIXER_IN1 = 1, ACODEC_MIXER_IN_D = 2 } ACODEC_MIXER_E;

// Volume of one converter. The field order is the driver's argument layout.
typedef struct {
    unsigned int vol_ctrl;      // 0 (loudest) .. 0x7f
    unsigned int vol_ctrl_mute; // 1 mutes
} ACODEC_VOL_CTRL;

#define IOC_TYPE_ACODEC 'A'
#define IOC_NR_SOFT_RESET_CTRL 0
#define IOC_NR_SET_I2S1_FS 5
#define IOC_NR_SET_MIXER_MIC 6
#define IOC_NR_SET_DACL_VOL 12
#define IOC_NR_SET_ADCL_VOL 14
#define IOC_NR_SET_PD_DACR 29
#define IOC_NR_SET_PD_ADCR 31
#define IOC_NR_SET_PD_LINEINR 33

// _IO and _IOWR fold the type letter, the number and the argument type's size into one request
// code. The two volume requests therefore encode a different size from the word requests, and soft
// reset encodes no argument at all.
#define ACODEC_SOFT_RESET_CTRL _IO(IOC_TYPE_ACODEC, IOC_NR_SOFT_RESET_CTRL)
#define ACODEC_SET_I2S1_FS _IOWR(IOC_TYPE_ACODEC, IOC_NR_SET_I2S1_FS, unsigned int)
#define ACODEC_SET_MIXER_MIC _IOWR(IOC_TYPE_ACODEC, IOC_NR_SET_MIXER_MIC, unsigned int)
#define ACODEC_SET_DACL_VOL _IOWR(IOC_TYPE_ACODEC, IOC_NR_SET_DACL_VOL, ACODEC_VOL_CTRL)
#define ACODEC_SET_ADCL_VOL _IOWR(IOC_TYPE_ACODEC, IOC_NR_SET_ADCL_VOL, ACODEC_VOL_CTRL)
#define ACODEC_SET_PD_DACR _IOWR(IOC_TYPE_ACODEC, IOC_NR_SET_PD_DACR, unsigned int)
#define ACODEC_SET_PD_ADCR _IOWR(IOC_TYPE_ACODEC, IOC_NR_SET_PD_ADCR, unsigned int)
#define ACODEC_SET_PD_LINEINR _IOWR(IOC_TYPE_ACODEC, IOC_NR_SET_PD_LINEINR, unsigned int)
