// Requests of the combo (MIPI/parallel) video receiver driver behind "/dev/hi_mipi".
// The request numbers are this project's own.
#pragma once

#include <sys/ioctl.h>

typedef unsigned int combo_dev_t;
typedef unsigned int lane_divide_mode_t;
typedef unsigned int sns_clk_source_t;
typedef unsigned int sns_rst_source_t;

typedef enum { INPUT_MODE_MIPI = 0, INPUT_MODE_BT656 = 6 } input_mode_t;
typedef enum { MIPI_DATA_RATE_X1 = 0, MIPI_DATA_RATE_X2 = 1 } mipi_data_rate_t;

typedef struct {
    int x;
    int y;
    unsigned int width;
    unsigned int height;
} img_rect_t;

// Receiver attribute. The interface-specific part (lanes, sync codes) is not used
// by a BT656 input and stays zero.
typedef struct {
    combo_dev_t devno;
    input_mode_t input_mode;
    mipi_data_rate_t data_rate;
    img_rect_t img_rect;
    unsigned char interface_attr[108];
} combo_dev_attr_t;

static_assert(sizeof(combo_dev_attr_t) == 136, "receiver attribute is 136 bytes");

#define HI_MIPI_IOC_MAGIC 'r'
#define HI_MIPI_SET_DEV_ATTR _IOW(HI_MIPI_IOC_MAGIC, 0x01, combo_dev_attr_t)
#define HI_MIPI_SET_HS_MODE _IOW(HI_MIPI_IOC_MAGIC, 0x02, lane_divide_mode_t)
#define HI_MIPI_ENABLE_MIPI_CLOCK _IOW(HI_MIPI_IOC_MAGIC, 0x03, combo_dev_t)
#define HI_MIPI_DISABLE_MIPI_CLOCK _IOW(HI_MIPI_IOC_MAGIC, 0x04, combo_dev_t)
#define HI_MIPI_RESET_MIPI _IOW(HI_MIPI_IOC_MAGIC, 0x05, combo_dev_t)
#define HI_MIPI_UNRESET_MIPI _IOW(HI_MIPI_IOC_MAGIC, 0x06, combo_dev_t)
#define HI_MIPI_ENABLE_SENSOR_CLOCK _IOW(HI_MIPI_IOC_MAGIC, 0x07, sns_clk_source_t)
#define HI_MIPI_DISABLE_SENSOR_CLOCK _IOW(HI_MIPI_IOC_MAGIC, 0x08, sns_clk_source_t)
#define HI_MIPI_RESET_SENSOR _IOW(HI_MIPI_IOC_MAGIC, 0x09, sns_rst_source_t)
#define HI_MIPI_UNRESET_SENSOR _IOW(HI_MIPI_IOC_MAGIC, 0x0a, sns_rst_source_t)
