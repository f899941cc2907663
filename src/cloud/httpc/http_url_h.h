// The URL builder: a head (the API address) and up to `total` unencoded
// "key=value" texts kept apart, so that the request signer can sort and join
// them. One allocation holds the record, the text buffer and the list.
#pragma once

#include "base/types.h"

typedef struct {
    BYTE_T total; // capacity
    BYTE_T cnt;
    CHAR_T* pos[]; // each parameter text in buf
} HTTP_PARAM_H_S;

typedef struct {
    HTTP_PARAM_H_S* param_h;
    CHAR_T* param_in;   // where the next parameter text goes
    USHORT_T head_size; // length of the head, "?" included once added
    USHORT_T buf_len;
    CHAR_T buf[];
} HTTP_URL_H_S;

#define HTTP_URL_DEFAULT_LEN 1024

// buf_len 0 means 1024. NULL when out of memory or param_cnt is above 255.
HTTP_URL_H_S* create_http_url_h(USHORT_T buf_len, USHORT_T param_cnt);
VOID_T del_http_url_h(HTTP_URL_H_S* hu);
// 0; -2 for NULL arguments; -704 when the head does not fit.
OPERATE_RET fill_url_head(HTTP_URL_H_S* hu, const CHAR_T* head);
// 0; -2 for NULL arguments; -704 when the text does not fit; -705 past `total`.
OPERATE_RET fill_url_param(HTTP_URL_H_S* hu, const CHAR_T* key, const CHAR_T* value);
