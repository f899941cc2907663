#!/usr/bin/env bash
# Runs nginx in the foreground as the local cloud's independent HTTP/1.1
# server, with a generated configuration whose pid file, logs and temporary
# paths all live in DIR (the system's own nginx service is never used):
#   /files/    static files of DIR/www/files with byte ranges
#   /norange/  static files of DIR/www/norange, ranges off (200, no Accept-Ranges)
#   /dav/      PUT stores the body under DIR/www/dav (folders made as needed)
#   = /echo    the request body sent back (chunked answer)
#   = /chunked a 30000-byte chunked answer ("0123456789" 3000 times)
# Plain HTTP on HTTP_PORT, TLS 1.2 on HTTPS_PORT with CERT (rsa or ec) of the
# PKI made by make_pki.sh, on ${RAVU_CLOUD_BIND:-127.0.0.1}; TLS suites
# limited to ${RAVU_NGINX_CIPHERS} when it is set.
# Usage: nginx.sh DIR HTTP_PORT HTTPS_PORT PKI_DIR [CERT]
set -euo pipefail

dir=${1:?usage: nginx.sh DIR HTTP_PORT HTTPS_PORT PKI_DIR [CERT]}
http=${2:?} https=${3:?} pki=${4:?}
cert=${5:-rsa}
bind=${RAVU_CLOUD_BIND:-127.0.0.1}
ciphers=""
if [ -n "${RAVU_NGINX_CIPHERS:-}" ]; then
    ciphers="ssl_ciphers $RAVU_NGINX_CIPHERS;"
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
mkdir -p "$dir/tmp" "$dir/www/files" "$dir/www/norange" "$dir/www/dav"

cat > "$dir/nginx.conf" <<CONF
# The test folders belong to root; workers stay root.
user root;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log info;
load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;
events { worker_connections 256; }
http {
    access_log $dir/access.log;
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    default_type application/octet-stream;
    client_max_body_size 64m;
    client_body_buffer_size 64m;
    keepalive_timeout 30;
    server {
        listen $bind:$http;
        listen $bind:$https ssl;
        server_name _;
        ssl_certificate $pki/$cert.pem;
        ssl_certificate_key $pki/$cert.key;
        ssl_protocols TLSv1.2;
        $ciphers
        root $dir/www;
        location /files/ { }
        location /norange/ { max_ranges 0; }
        location /dav/ {
            dav_methods PUT;
            create_full_put_path on;
            dav_access user:rw group:r all:r;
        }
        location = /echo {
            echo_read_request_body;
            echo_request_body;
        }
        location = /chunked {
            echo_duplicate 3000 "0123456789";
        }
    }
}
CONF

exec nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;'
